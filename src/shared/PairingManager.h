#pragma once

#include <QString>

#include <optional>

class SecretVault;

/// Keeps this user's long-lived pairing key among the app's secrets (the credential store, with
/// a private file ~/.vestibrook/.pairing_key where the store refuses the item). Safe from any
/// thread; nothing is known of the key until the secrets have loaded.
class PairingManager {
public:
    /// The process-wide instance over the app's secrets.
    [[nodiscard]] static PairingManager& shared();

    explicit PairingManager(SecretVault& secrets);

    /// The stored key, or a new one (stored before it is returned); empty while the secrets load,
    /// so that a key not yet read is never replaced.
    [[nodiscard]] QString getOrCreatePairingKey();
    [[nodiscard]] std::optional<QString> loadPairingKey();
    /// Replaces whatever is stored: once saved, the key is in exactly one place.
    void savePairingKey(const QString& key);
    [[nodiscard]] QString regeneratePairingKey();
    [[nodiscard]] bool hasPairingKey();
    void deletePairingKey();

private:
    SecretVault& m_secrets;
};
