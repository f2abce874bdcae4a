#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include "platform/SecretVault.h"

#include <memory>
#include <optional>

/// The bearer token a paired device speaks with: a signed token issued at pairing, kept in the
/// keychain and renewed before it expires. Without one, requests speak with the public key alone,
/// which may only open a pairing request. Safe to use from any thread.
class BackendCredential {
public:
    virtual ~BackendCredential() = default;

    [[nodiscard]] virtual std::optional<QString> token() = 0;
    /// Stores a renewed (or first) token in place of the old one.
    virtual void replace(const QString& token) = 0;
    /// Forgets the token (unpairing).
    virtual void clear() = 0;
};

/// The device token in the keychain (service "com.vestibrook.pairing", account "device_token";
/// where the store refuses it, the private file ~/.vestibrook/.device_token), served from the
/// vault's memory: no token until the vault has loaded.
class KeychainCredential final : public BackendCredential {
public:
    explicit KeychainCredential(SecretVault& secrets);

    /// The one credential of the desktop's store, shared by every backend client of the app, so
    /// that a token stored at pairing is the token every client speaks with.
    [[nodiscard]] static std::shared_ptr<KeychainCredential> shared();

    std::optional<QString> token() override;
    void replace(const QString& token) override;
    void clear() override;

private:
    SecretVault& m_secrets;
    SecretVault::Item m_item;
};

namespace BackendTokens {
/// The claims of a JWT, undecoded and unchecked: the signature is the server's to check. Empty
/// when the token is not one.
[[nodiscard]] QJsonObject claims(const QString& token);
/// The "exp" claim of a JWT; absent when the token is not one or carries none. This only decides
/// when to ask for a new token.
[[nodiscard]] std::optional<QDateTime> expiry(const QString& token);
}  // namespace BackendTokens
