/*
 * Sends the phone pushes for permission requests, questions and permissions that have been
 * resolved. Each public push starts from the common fields of `pushPayload`, adds its own, and
 * hands the result to `invokePush` with the log lines for success and failure. `invokePush` is the
 * single way out: it checks for an account, calls the backend function and logs the outcome.
 * Failures are neither retried nor reported to the caller.
 */
#include "backend/BackendMirrorPrivate.h"

#include "backend/BackendClient.h"
#include "backend/PermissionPushText.h"
#include "platform/Log.h"
#include "platform/TextUtil.h"

namespace {

using MirrorSupport::shortId;

// Limits the title in the log line only; the payload carries the question title in full.
constexpr qsizetype kTitleCharacters = 40;

}  // namespace

// The type field tells the kinds of push apart. Without a cached user the id becomes an empty
// string, and `invokePush` makes its own account check before sending.
QJsonObject BackendMirror::pushPayload(const QString& type, const QString& sessionId) const
{
    return {{QStringLiteral("type"), type},
            {QStringLiteral("session_id"), sessionId},
            {QStringLiteral("user_id"), cachedUserId().value_or(QString())},
            {QStringLiteral("device_id"), d->m_environment.deviceId}};
}

QCoro::Task<> BackendMirror::invokePush(QJsonObject payload, QString successLine, QString failurePrefix)
{
    // A push without an account would reach nobody's phone, or the wrong one.
    if (!mirrorUserId())
        co_return;
    const BackendResponse answer = co_await d->m_client->invoke(QStringLiteral("push-notification"), payload);
    // The error is read only when the answer is not ok, since only then is it expected to hold a
    // value.
    Log::console(lcBackend, "Vestibrook",
                 answer.ok() ? successLine : failurePrefix + QStringLiteral(" err=") + answer.error->description());
}

QCoro::Task<> BackendMirror::pushPermissionNotification(QString sessionId, QString projectName, QString agentType,
                                                           QString tool, std::optional<QString> description,
                                                           std::optional<qint64> permissionId)
{
    QJsonObject payload = pushPayload(QStringLiteral("permission"), sessionId);
    payload.insert(QStringLiteral("project_name"), projectName);
    payload.insert(QStringLiteral("agent_type"), agentType);
    payload.insert(QStringLiteral("tool"), tool);
    // The description can hold arbitrary tool text, so it passes through the sanitiser before it
    // leaves this computer.
    payload.insert(QStringLiteral("description"), PermissionPushText::sanitizePushText(description));
    // The id is optional; the key is absent, not null, when the permission has none.
    if (permissionId)
        payload.insert(QStringLiteral("permission_id"), *permissionId);
    const QString sid = shortId(sessionId);
    co_await invokePush(payload, QStringLiteral("Permission push sent sid=%1 tool=%2").arg(sid, tool),
                        QStringLiteral("Permission push failed sid=%1").arg(sid));
}

QCoro::Task<> BackendMirror::pushQuestionNotification(QString sessionId, std::optional<QString> projectName,
                                                         QString agentType, QString questionTitle,
                                                         std::optional<QString> questionHeader)
{
    QJsonObject payload = pushPayload(QStringLiteral("question"), sessionId);
    payload.insert(QStringLiteral("project_name"), projectName.value_or(QString()));
    payload.insert(QStringLiteral("agent_type"), agentType);
    payload.insert(QStringLiteral("question_title"), questionTitle);
    // An empty header is treated like a missing one and leaves the key out.
    if (questionHeader && !questionHeader->isEmpty())
        payload.insert(QStringLiteral("question_header"), *questionHeader);
    const QString sid = shortId(sessionId);
    co_await invokePush(
        payload,
        QStringLiteral("Question push sent sid=%1 title=%2").arg(sid, TextUtil::firstCharacters(questionTitle, kTitleCharacters)),
        QStringLiteral("Question push failed sid=%1").arg(sid));
}

QCoro::Task<> BackendMirror::pushPermissionResolvedDismiss(QString sessionId, QString tool,
                                                              std::optional<QString> description,
                                                              std::optional<qint64> permissionId)
{
    // Forgotten before the send, so the remembered push goes away even when there is no account or
    // the call fails. The signature is built from session, tool and description, which must be the
    // values the permission was recorded with, or nothing matches.
    d->m_permissions.forgetPush(PermissionPushText::permissionContentSignature(sessionId, tool, description));
    QJsonObject payload = pushPayload(QStringLiteral("permission_resolved"), sessionId);
    payload.insert(QStringLiteral("tool"), tool);
    payload.insert(QStringLiteral("description"), description.value_or(QString()));
    if (permissionId)
        payload.insert(QStringLiteral("permission_id"), *permissionId);
    const QString sid = shortId(sessionId);
    co_await invokePush(payload, QStringLiteral("Permission resolved dismiss push sent sid=%1 tool=%2").arg(sid, tool),
                        QStringLiteral("Permission resolved dismiss push failed sid=%1").arg(sid));
}
