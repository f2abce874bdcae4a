#include "backend/BackendMirrorPrivate.h"

#include "backend/BackendClient.h"
#include "backend/BackendRows.h"
#include "backend/PermissionPushText.h"
#include "platform/Log.h"
#include "transcripts/ProjectIdentity.h"

#include <QJsonArray>
#include <QPointer>

#include <QCoroTimer>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;

namespace {

using MirrorSupport::kPermissions;
using MirrorSupport::kPending;
using MirrorSupport::log;

constexpr qint64 kResolvedKeySeconds = 60;
constexpr auto kNonClaudeSettle = std::chrono::milliseconds(200);

QString resolutionKey(const QString& sessionId, const QString& dedupKey)
{
    return sessionId + u'|' + dedupKey;
}

QJsonValue optionsJson(const QList<QHash<QString, QString>>& options)
{
    if (options.isEmpty())
        return QJsonValue::Null;
    QJsonArray list;
    for (const auto& option : options) {
        QJsonObject entry;
        for (auto it = option.cbegin(); it != option.cend(); ++it)
            entry.insert(it.key(), it.value());
        list.append(entry);
    }
    return list;
}

QJsonValue optionalText(const std::optional<QString>& text)
{
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

}  // namespace

bool BackendMirror::wasResolvedRecently(const QString& key, const std::optional<QDateTime>& receivedAt,
                                           const StateGuard&)
{
    const QDateTime cutOff = now().addSecs(-kResolvedKeySeconds);
    d->m_state.recentlyResolvedPermissionKeys.removeIf([&](const auto& entry) { return entry.value() <= cutOff; });
    const auto resolved = d->m_state.recentlyResolvedPermissionKeys.constFind(key);
    return resolved != d->m_state.recentlyResolvedPermissionKeys.cend() && (!receivedAt || *resolved >= *receivedAt);
}

void BackendMirror::forgetPermissionPresentation(const QString& sessionId, const std::optional<QString>& pushKey)
{
    StateGuard guard(d->m_stateLock);
    d->m_state.pendingPermissionPresentation.remove(sessionId);
    if (pushKey)
        d->m_state.permissionPushSent.remove(*pushKey);
}

void BackendMirror::markPermissionResolved(const QString& sessionId, const QString& dedupKey, const QDateTime& at)
{
    StateGuard guard(d->m_stateLock);
    d->m_state.recentlyResolvedPermission.insert(sessionId, at);
    if (!dedupKey.isEmpty())
        d->m_state.recentlyResolvedPermissionKeys.insert(resolutionKey(sessionId, dedupKey), at);
    d->m_state.pendingPermissionPresentation.remove(sessionId);
}

QCoro::Task<> BackendMirror::syncPermissionToRemote(ConversationInfo conversation, PermissionPublication request)
{
    const std::optional<QString> userId = mirrorUserId();
    if (!userId)
        co_return;
    const QString sid = conversation.sessionId;
    if (request.tool.trimmed() == QLatin1String("AskUserQuestion")) {
        realtimeLog(QStringLiteral("permission sync skipped; AskUserQuestion is handled as question state sid=") + sid);
        co_await discardAskUserQuestionPermission(sid, std::nullopt, request.description);
        co_return;
    }
    const bool isCodex = conversation.agentType == AgentType::codex;
    // Codex asks again with the same key for a new prompt; only other agents' keys name one request.
    const std::optional<QString> resolution =
        !isCodex && request.dedupKey ? std::optional(resolutionKey(sid, *request.dedupKey)) : std::nullopt;
    {
        StateGuard guard(d->m_stateLock);
        if (resolution && wasResolvedRecently(*resolution, request.receivedAt, guard)) {
            realtimeLog(QStringLiteral("permission sync skipped; already resolved sid=") + sid +
                        QStringLiteral(" tool=") + request.tool);
            co_return;
        }
        d->m_state.recentlyResolvedPermission.remove(sid);
        d->m_state.pendingPermissionPresentation.insert(sid, now());
    }

    const QPointer<BackendMirror> alive(this);
    const SessionRow row = buildMirrorRow(conversation, *userId, std::nullopt);
    const QJsonObject sessionPayload = row.toJson();
    const BackendClient::Upsert onSessionId{.onConflict = QStringLiteral("session_id")};
    const BackendResponse upserted = co_await d->m_client->upsert(QStringLiteral("sessions"), sessionPayload, onSessionId);
    if (!alive)
        co_return;
    if (!upserted.ok()) {
        log(QStringLiteral("Permission sync: session upsert failed: ") + upserted.error->description());
        forgetPermissionPresentation(sid);
        co_return;
    }
    (void)prepareSessionUploadCommit(row);

    const QJsonObject permissionRow{{QStringLiteral("user_id"), *userId},
                                    {QStringLiteral("session_id"), sid},
                                    {QStringLiteral("tool_name"), request.tool},
                                    {QStringLiteral("description"), optionalText(request.description)},
                                    {QStringLiteral("question"), optionalText(request.question)},
                                    {QStringLiteral("options"), optionsJson(request.options)},
                                    {QStringLiteral("status"), kPending}};
    const BackendResponse inserted =
        co_await d->m_client->insert(kPermissions, permissionRow, BackendClient::Returning::representation);
    if (!alive)
        co_return;
    if (!inserted.ok() || !inserted.value.isArray()) {
        log(QStringLiteral("Permission sync failed: ") +
            (inserted.error ? inserted.error->description() : QStringLiteral("the answer is not a list of rows")));
        forgetPermissionPresentation(sid);
        co_return;
    }
    const QJsonValue firstId = inserted.value.toArray().first().toObject().value(QLatin1String("id"));
    const std::optional<qint64> rowId = firstId.isDouble() ? std::optional(firstId.toInteger()) : std::nullopt;
    if (rowId && resolution) {
        bool resolvedMeanwhile = false;
        {
            StateGuard guard(d->m_stateLock);
            resolvedMeanwhile = wasResolvedRecently(*resolution, request.receivedAt, guard);
        }
        if (resolvedMeanwhile) {
            realtimeLog(QStringLiteral("permission post-insert consume sid=") + sid + QStringLiteral(" tool=") +
                        request.tool + QStringLiteral(" id=") + QString::number(*rowId));
            co_await markSinglePermissionConsumed(*rowId, kPending);
            if (alive)
                forgetPermissionPresentation(sid);
            co_return;
        }
    }
    if (isCodex) {
        co_await consumeOlderPermissionBatchRows(sid, 3.0);
        if (!alive)
            co_return;
    }
    const QString pushKey = PermissionPushText::permissionContentSignature(sid, request.tool, request.description);
    {
        StateGuard guard(d->m_stateLock);
        if (d->m_state.permissionPushSent.contains(pushKey))
            co_return;  // later: the live-activity refresh of a request pushed before.
        d->m_state.permissionPushSent.insert(pushKey);
    }
    co_await pushPublishedPermission(std::move(conversation), std::move(request), rowId, pushKey);
}

QCoro::Task<> BackendMirror::pushPublishedPermission(ConversationInfo conversation, PermissionPublication request,
                                                        std::optional<qint64> rowId, QString pushKey)
{
    const QPointer<BackendMirror> alive(this);
    const QString sid = conversation.sessionId;
    const bool isClaude = conversation.agentType == AgentType::claude;
    if (!isClaude) {
        co_await QCoro::sleepFor(kNonClaudeSettle);
        if (!alive)
            co_return;
    }
    const bool promptShown =
        d->m_host->hasPendingPermissionPrompt(sid, request.tool, request.description);
    bool rowPending = true;
    if (!isClaude) {
        const QString userId = cachedUserId().value_or(QString());
        rowPending = co_await pendingPermissionRowExists(userId, sid, request.tool, rowId);
        if (!alive)
            co_return;
    }
    if (!promptShown || !rowPending) {
        forgetPermissionPresentation(sid, pushKey);
        realtimeLog(QStringLiteral("permission push skipped; no pending row sid=") + sid + QStringLiteral(" tool=") +
                    request.tool);
        co_return;
    }
    const QString projectName = ConversationReader::preferredProjectDisplayName(conversation.projectName, std::nullopt);
    const QString agentType = ConversationReader::AgentTypes::rawValue(conversation.agentType);
    // later: the live-activity refresh goes out beside the push.
    co_await pushPermissionNotification(sid, projectName, agentType, request.tool, request.description, rowId);
}

// ── Row checks ───────────────────────────────────────────────────────────────────────────────

QCoro::Task<bool> BackendMirror::anyPermissionRow(BackendQuery query, bool onFailure, QString failurePrefix)
{
    query.select(QStringLiteral("id")).limit(1);
    const BackendResponse answer = co_await d->m_client->select(query);
    if (!answer.ok() || !answer.value.isArray()) {
        log(failurePrefix +
            (answer.error ? answer.error->description() : QStringLiteral("the answer is not a list of rows")));
        co_return onFailure;
    }
    co_return !answer.value.toArray().isEmpty();
}

QCoro::Task<bool> BackendMirror::pendingPermissionRowExists(QString userId, QString sessionId, QString tool,
                                                               std::optional<qint64> rowId)
{
    if (!d->m_client)
        co_return false;
    BackendQuery query(kPermissions);
    query.eq(QStringLiteral("user_id"), userId);
    if (rowId)
        query.eq(QStringLiteral("id"), QString::number(*rowId));
    else
        query.eq(QStringLiteral("session_id"), sessionId).eq(QStringLiteral("tool_name"), tool);
    query.eq(QStringLiteral("status"), kPending);
    // A push too many is better than a request the phone never hears of.
    co_return co_await anyPermissionRow(query, true, QStringLiteral("pending permission check failed: "));
}

QCoro::Task<bool> BackendMirror::hasMatchingPendingPermissionRow(QString sessionId, QString tool,
                                                                    std::optional<QString> description)
{
    const std::optional<QString> userId = mirrorUserId();
    if (!userId)
        co_return false;
    BackendQuery query(kPermissions);
    query.eq(QStringLiteral("user_id"), *userId)
        .eq(QStringLiteral("session_id"), sessionId)
        .eq(QStringLiteral("tool_name"), tool)
        .eq(QStringLiteral("status"), kPending);
    BackendRows::matchDescription(query, description);
    co_return co_await anyPermissionRow(
        query, false, QStringLiteral("pending permission match check failed sid=") + sessionId + QStringLiteral(": "));
}

QCoro::Task<bool> BackendMirror::hasPendingPermissionRows(QString sessionId)
{
    const std::optional<QString> userId = mirrorUserId();
    if (!userId)
        co_return true;
    BackendQuery query(kPermissions);
    query.eq(QStringLiteral("user_id"), *userId)
        .eq(QStringLiteral("session_id"), sessionId)
        .eq(QStringLiteral("status"), kPending);
    co_return co_await anyPermissionRow(query, true, QStringLiteral("pending permission sweep check failed: "));
}

QCoro::Task<> BackendMirror::clearResolvedPermissionSessionState(QString sessionId)
{
    const std::optional<QString> userId = mirrorUserId();
    if (!userId)
        co_return;
    const QPointer<BackendMirror> alive(this);
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        BackendQuery filters(QStringLiteral("sessions"));
        filters.eq(QStringLiteral("user_id"), *userId)
            .eq(QStringLiteral("session_id"), sessionId)
            .eq(QStringLiteral("state"), QStringLiteral("permission"));
        const QJsonObject reset{{QStringLiteral("state"), QStringLiteral("active")},
                                {QStringLiteral("permission_tool"), QJsonValue::Null},
                                {QStringLiteral("permission_description"), QJsonValue::Null},
                                {QStringLiteral("updated_at"), BackendRows::timestampText(now())}};
        const BackendResponse answer = co_await d->m_client->update(filters, reset);
        if (!alive || answer.ok())
            co_return;
        realtimeLog(QStringLiteral("clear resolved permission session state failed (attempt %1/%2) sid=")
                        .arg(attempt + 1)
                        .arg(kAttempts) +
                    sessionId + QStringLiteral(": ") + answer.error->description());
        if (attempt + 1 < kAttempts) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(100 << attempt));
            if (!alive)
                co_return;
        }
    }
}
