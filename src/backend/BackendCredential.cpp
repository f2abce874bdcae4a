#include "backend/BackendCredential.h"

#include "platform/Keychain.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QString kService = QStringLiteral("com.vestibrook.pairing");
const QString kAccount = QStringLiteral("device_token");

}  // namespace

std::optional<QString> KeychainCredential::token()
{
    std::lock_guard guard(m_lock);
    if (!m_loaded) {
        if (const auto data = m_keychain.find(kService, kAccount); data && !data->isEmpty())
            m_token = QString::fromUtf8(*data);
        m_loaded = true;
    }
    return m_token;
}

void KeychainCredential::replace(const QString& token)
{
    std::lock_guard guard(m_lock);
    m_keychain.remove(kService, kAccount);
    (void)m_keychain.add(kService, kAccount, token.toUtf8());  // memory still holds it for this run
    m_token = token;
    m_loaded = true;
}

namespace BackendTokens {

std::optional<QDateTime> expiry(const QString& token)
{
    const QStringList parts = token.split(QLatin1Char('.'));
    if (parts.size() != 3)
        return std::nullopt;
    const auto payload = QByteArray::fromBase64Encoding(parts[1].toLatin1(),
                                                        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    if (!payload)
        return std::nullopt;
    const QJsonValue exp = QJsonDocument::fromJson(*payload).object().value(QLatin1String("exp"));
    if (!exp.isDouble())
        return std::nullopt;
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(exp.toDouble()), Qt::UTC);
}

}  // namespace BackendTokens
