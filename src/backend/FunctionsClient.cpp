/*
 * Sends the mirror's two backend function calls, stamping each with the session and the account it
 * is for. Both methods look up the writable account at call time and answer nothing, without a
 * request, when it or the client is missing.
 */
#include "backend/FunctionsClient.h"

#include "backend/AccountLink.h"
#include "backend/BackendClient.h"

namespace {

const QString kPushFunction = QStringLiteral("push-notification");
const QString kLiveActivityFunction = QStringLiteral("update-live-activity");

}  // namespace

FunctionsClient::FunctionsClient(const MirrorParts& parts)
    : m_client(parts.client), m_account(parts.account), m_deviceId(parts.deviceId)
{
}

QCoro::Task<std::optional<BackendResponse>> FunctionsClient::push(QString type, QString sessionId,
                                                                   QJsonObject fields)
{
    const std::optional<QString> userId = m_account.writableAccount();
    if (!m_client || !userId)
        co_return std::nullopt;
    // Inserting replaces an existing key, so the stamped values win over anything the caller put
    // in fields under these names.
    fields.insert(QStringLiteral("type"), type);
    fields.insert(QStringLiteral("session_id"), sessionId);
    fields.insert(QStringLiteral("user_id"), *userId);
    fields.insert(QStringLiteral("device_id"), m_deviceId);
    co_return co_await m_client->invoke(kPushFunction, fields);
}

QCoro::Task<std::optional<BackendResponse>> FunctionsClient::updateLiveActivity(QString sessionId, QJsonObject fields)
{
    const std::optional<QString> userId = m_account.writableAccount();
    if (!m_client || !userId)
        co_return std::nullopt;
    // Neither a type nor the device id is stamped here, unlike in push.
    fields.insert(QStringLiteral("session_id"), sessionId);
    fields.insert(QStringLiteral("user_id"), *userId);
    co_return co_await m_client->invoke(kLiveActivityFunction, fields);
}
