/*
 * Hands out the device's bearer token from one fixed item in the secret vault, and reads claims
 * from a JWT without checking its signature.
 */
#include "backend/BackendCredential.h"

#include <QJsonDocument>

KeychainCredential::KeychainCredential(SecretVault& secrets)
    : m_secrets(secrets), m_item(AppSecrets::deviceToken())
{
}

std::shared_ptr<KeychainCredential> KeychainCredential::shared()
{
    static const auto credential = std::make_shared<KeychainCredential>(SecretVault::shared());
    return credential;
}

std::optional<QString> KeychainCredential::token()
{
    std::optional<QString> token = m_secrets.value(m_item);
    // An empty stored value counts as no token, so callers get either a non-empty token or
    // nothing.
    return token && !token->isEmpty() ? token : std::nullopt;
}

void KeychainCredential::replace(const QString& token)
{
    m_secrets.store(m_item, token);
}

void KeychainCredential::clear()
{
    m_secrets.remove(m_item);
}

namespace BackendTokens {

QJsonObject claims(const QString& token)
{
    const QStringList parts = token.split(QLatin1Char('.'));
    // A JWT is header.payload.signature, so "a.b", which splits into two parts, yields no claims
    // and expiry() then finds no date.
    if (parts.size() != 3)
        return {};
    const auto payload = QByteArray::fromBase64Encoding(parts[1].toLatin1(),
                                                        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return payload ? QJsonDocument::fromJson(*payload).object() : QJsonObject();
}

std::optional<QDateTime> expiry(const QString& token)
{
    const QJsonValue exp = claims(token).value(QLatin1String("exp"));
    // A missing "exp", or one written as a string, gives no expiry instead of a date in 1970.
    if (!exp.isDouble())
        return std::nullopt;
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(exp.toDouble()), Qt::UTC);
}

}  // namespace BackendTokens
