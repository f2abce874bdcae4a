#pragma once

#include "backend/BackendClient.h"
#include "backend/MirrorParts.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QString>

#include <optional>

class AccountLink;

/// The backend functions the mirror calls on behalf of the paired account. Every request names
/// the account and this device; without an account to write for, none goes out, since it would
/// reach nobody's phone or the wrong one. Main thread only.
class FunctionsClient {
public:
    /// `parts.account` must outlive this object; `parts.client` may be null (no backend: nothing
    /// is sent).
    explicit FunctionsClient(const MirrorParts& parts);

    /// A push of `type` about the session to the account's phone, with `fields` besides the
    /// stamped ones; absent when there was no account to send it for.
    QCoro::Task<std::optional<BackendResponse>> push(QString type, QString sessionId, QJsonObject fields);
    /// The phone's live activity, shown for the session, with `fields` besides the stamped
    /// session and account; absent when there was no account to send it for.
    QCoro::Task<std::optional<BackendResponse>> updateLiveActivity(QString sessionId, QJsonObject fields);

private:
    BackendClient* const m_client;
    const AccountLink& m_account;
    const QString m_deviceId;
};
