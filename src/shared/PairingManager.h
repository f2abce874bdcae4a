#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

class Keychain;
class SecretItem;

/// Keeps this user's long-lived pairing key in the credential store, with a private file
/// (~/.vestibrook/.pairing_key) where the store refuses the item. Safe from any thread.
class PairingManager {
public:
    /// The process-wide instance over the desktop's credential store.
    [[nodiscard]] static PairingManager& shared();

    explicit PairingManager(Keychain& keychain);

    const QString keychainService = QStringLiteral("com.vestibrook.pairing");
    const QString keychainAccount = QStringLiteral("pairing_key");

    /// The stored key, or a new one (stored before it is returned). Never fails.
    [[nodiscard]] QString getOrCreatePairingKey();
    [[nodiscard]] std::optional<QString> loadPairingKey();
    /// Replaces whatever is stored: afterwards the key is in exactly one place.
    void savePairingKey(const QString& key);
    [[nodiscard]] QString regeneratePairingKey();
    [[nodiscard]] bool hasPairingKey();
    void deletePairingKey();

private:
    [[nodiscard]] SecretItem item() const;

    Keychain& m_keychain;
};

/// The 8-digit code typed on the phone to pair it.
namespace ShortCodeGenerator {
/// A uniform draw from 0 to 99,999,999 from the system's secure random source, as "%08d".
[[nodiscard]] QString generate();
/// `generate` over another source of 64-bit words (rejecting the words that would bias the draw).
[[nodiscard]] QString generate(const std::function<std::uint64_t()>& randomWord);
}  // namespace ShortCodeGenerator
