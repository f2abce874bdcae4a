#include "backend/BackendCredential.h"

#include "platform/Keychain.h"
#include "platform/Paths.h"

#include <QJsonDocument>

KeychainCredential::KeychainCredential(Keychain& keychain)
    : m_item(keychain, QStringLiteral("com.vestibrook.pairing"), QStringLiteral("device_token"),
             Paths::hookDir() + QStringLiteral("/.device_token"))
{
}

std::shared_ptr<KeychainCredential> KeychainCredential::shared()
{
    static const auto credential = std::make_shared<KeychainCredential>(Keychain::system());
    return credential;
}

std::optional<QString> KeychainCredential::token()
{
    std::lock_guard guard(m_lock);
    if (!m_loaded) {
        if (const auto data = m_item.load(); data && !data->isEmpty())
            m_token = QString::fromUtf8(*data);
        m_loaded = true;
    }
    return m_token;
}

void KeychainCredential::replace(const QString& token)
{
    std::lock_guard guard(m_lock);
    m_item.save(token.toUtf8());  // memory holds it for this run even when both stores refuse it
    m_token = token;
    m_loaded = true;
}

void KeychainCredential::clear()
{
    std::lock_guard guard(m_lock);
    m_item.remove();
    m_token.reset();
    m_loaded = true;
}

namespace BackendTokens {

QJsonObject claims(const QString& token)
{
    const QStringList parts = token.split(QLatin1Char('.'));
    if (parts.size() != 3)
        return {};
    const auto payload = QByteArray::fromBase64Encoding(parts[1].toLatin1(),
                                                        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return payload ? QJsonDocument::fromJson(*payload).object() : QJsonObject();
}

std::optional<QDateTime> expiry(const QString& token)
{
    const QJsonValue exp = claims(token).value(QLatin1String("exp"));
    if (!exp.isDouble())
        return std::nullopt;
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(exp.toDouble()), Qt::UTC);
}

}  // namespace BackendTokens
