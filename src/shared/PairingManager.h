#pragma once

#include <QString>

#include <cstdint>
#include <functional>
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

/// The 8-digit code typed on the phone to pair it.
namespace ShortCodeGenerator {
/// A uniform draw from 0 to 99,999,999 from the system's secure random source, as "%08d".
[[nodiscard]] QString generate();
/// `generate` over another source of 64-bit words (rejecting the words that would bias the draw).
[[nodiscard]] QString generate(const std::function<std::uint64_t()>& randomWord);
}  // namespace ShortCodeGenerator
