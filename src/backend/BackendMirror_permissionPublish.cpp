/*
 * Publishes an agent's permission request to the backend and retires it once it is answered.
 * Publishing upserts the session row, inserts a pending permission row and then sends the
 * notification and the live activity update, unless the request was answered meanwhile or its push
 * was already claimed. The two sides meet in `m_permissions`: retiring marks the key before it
 * looks for rows, and publishing checks the mark before its writes and again after the insert. An
 * answer that arrives between the two checks therefore still gets the new row consumed.
 */
#include "backend/BackendMirrorPrivate.h"

#include "backend/BackendClient.h"
#include "backend/PermissionPushText.h"
#include "transcripts/ProjectIdentity.h"

#include <QJsonArray>
#include <QPointer>

#include <QCoroTimer>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;

namespace {

using PermissionTable::kPermissions;
using PermissionTable::kPending;
using MirrorSupport::log;

constexpr auto kNonClaudeSettle = std::chrono::milliseconds(200);

// No options become JSON null, not an empty array. One option with the pair `label` and `Yes`
// becomes `[{"label":"Yes"}]`.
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

// Only an unset value becomes null; text that is set but empty stays an empty string.
QJsonValue optionalText(const std::optional<QString>& text)
{
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

}  // namespace

// Without a push key only the presentation is dropped and the claim on the push stays. The early
// exits of `syncPermissionToRemote` pass no key because they come before `claimPush`.
void BackendMirror::forgetPermissionPresentation(const QString& sessionId, const std::optional<QString>& pushKey)
{
    d->m_permissions.forgetPresentation(sessionId);
    if (pushKey)
        d->m_permissions.forgetPush(*pushKey);
}

void BackendMirror::markPermissionResolved(const QString& sessionId, const QString& dedupKey, const QDateTime& at)
{
    d->m_permissions.markResolved(sessionId, dedupKey, at);
}

// The mark has to come first. If the row's insert is still in flight, no noted rows are found here
// and the request is matched by its tool, description and time instead; the publisher then sees
// the mark after its insert and consumes the row by id.
QCoro::Task<> BackendMirror::retireAnsweredPermission(QString sessionId, QString dedupKey, QString tool,
                                                      std::optional<QString> description, QDateTime receivedAt,
                                                      QDateTime at, std::optional<QString> decision)
{
    d->m_permissions.markResolved(sessionId, dedupKey, at, decision);
    const PermissionBridge::Resolution resolution{at, decision};
    const QList<qint64> rows = d->m_permissions.takeAnsweredRows(sessionId, dedupKey, resolution);
    if (rows.isEmpty())
        co_await d->m_permissionRows.consumeAnsweredRequest(sessionId, tool, description, receivedAt, decision);
    else
        co_await d->m_permissionRows.consumeAnsweredRows(rows, decision);
}

QCoro::Task<> BackendMirror::syncPermissionToRemote(ConversationInfo conversation, PermissionPublication request)
{
    const std::optional<QString> userId = mirrorUserId();
    if (!userId)
        co_return;
    const QString sid = conversation.sessionId;
    // Handled before the presentation begins, so this exit has nothing to forget; it only discards
    // a matching permission.
    if (request.tool.trimmed() == QLatin1String("AskUserQuestion")) {
        realtimeLog(QStringLiteral("permission sync skipped; AskUserQuestion is handled as question state sid=") + sid);
        co_await discardAskUserQuestionPermission(sid, std::nullopt, request.description);
        co_return;
    }
    const bool isCodex = conversation.agentType == AgentType::codex;
    // Codex asks again with the same key for a new prompt; only other agents' keys name one request.
    const std::optional<QString> resolvableKey = isCodex ? std::nullopt : request.dedupKey;
    if (resolvableKey && d->m_permissions.wasKeyResolved(sid, *resolvableKey, request.receivedAt, now())) {
        realtimeLog(QStringLiteral("permission sync skipped; already resolved sid=") + sid +
                    QStringLiteral(" tool=") + request.tool);
        co_return;
    }
    // Begun before the first await. Every failure exit of the two writes below has to undo it, or
    // the session would keep a presentation without a published request.
    d->m_permissions.beginPresentation(sid, now());

    const QPointer<BackendMirror> alive(this);
    const SessionRow row = buildMirrorRow(conversation, *userId, std::nullopt);
    const QJsonObject sessionPayload = row.toJson();
    const BackendClient::Upsert onSessionId{.onConflict = SessionRow::conflictKey};
    const BackendResponse upserted = co_await d->m_client->upsert(QStringLiteral("sessions"), sessionPayload, onSessionId);
    if (!alive)
        co_return;
    // Without its session row the permission is not inserted at all, so the request ends here.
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
    // The inserted row is asked back because its id is needed to note the row, to consume it later
    // and to address the push.
    const BackendResponse inserted =
        co_await d->m_client->insert(kPermissions, permissionRow, BackendClient::Returning::representation);
    if (!alive)
        co_return;
    // A successful answer that is not a list is treated as a failure too; there `error` is unset,
    // hence the text of its own.
    if (!inserted.ok() || !inserted.value.isArray()) {
        log(QStringLiteral("Permission sync failed: ") +
            (inserted.error ? inserted.error->description() : QStringLiteral("the answer is not a list of rows")));
        forgetPermissionPresentation(sid);
        co_return;
    }
    // An empty list is no error: `first()` then yields an undefined value, `isDouble()` is false
    // and `rowId` stays unset. The row is then not noted and the second check for an answer is
    // skipped, but the push still goes ahead.
    const QJsonValue firstId = inserted.value.toArray().first().toObject().value(QLatin1String("id"));
    const std::optional<qint64> rowId = firstId.isDouble() ? std::optional(firstId.toInteger()) : std::nullopt;
    // Noted before the mark is checked again, so `takeAnsweredRows` can find this row, both just
    // below and in a later `retireAnsweredPermission`. Codex rows are noted as well, though their
    // key is not used for the check.
    if (rowId && request.dedupKey)
        d->m_permissions.notePublishedRow(sid, *request.dedupKey, request.receivedAt, *rowId);
    std::optional<PermissionBridge::Resolution> resolution;
    if (rowId && resolvableKey)
        resolution = d->m_permissions.keyResolution(sid, *resolvableKey, request.receivedAt, now());
    if (resolution) {
        realtimeLog(QStringLiteral("permission post-insert consume sid=") + sid + QStringLiteral(" tool=") +
                    request.tool + QStringLiteral(" id=") + QString::number(*rowId));
        const QList<qint64> answered = d->m_permissions.takeAnsweredRows(sid, *resolvableKey, *resolution);
        const std::optional<QString> decision = resolution->decision;
        co_await d->m_permissionRows.consumeAnsweredRows(answered, decision);
        if (alive)
            forgetPermissionPresentation(sid);
        co_return;
    }
    if (isCodex) {
        // Runs after the new row is inserted and only for Codex, whose repeated keys cannot tell
        // an answered request from a new one. The window is 3 seconds.
        co_await consumeOlderPermissionBatchRows(sid, 3.0);
        if (!alive)
            co_return;
    }
    // The claim is on the content, not on the row: a second request with the same session, tool
    // and description yields the same key, gets its own row, but no second notification.
    const QString pushKey = PermissionPushText::permissionContentSignature(sid, request.tool, request.description);
    if (!d->m_permissions.claimPush(pushKey)) {
        // The phone heard of this request already; its live activity may still show an older state.
        co_await pushLiveActivityActive(false);
        co_return;
    }
    co_await pushPublishedPermission(std::move(conversation), std::move(request), rowId, pushKey);
}

// Last check before the phone is notified: the prompt must still be open in the host and, for
// agents other than Claude, the row must still be pending. These agents first get 200 ms, during
// which the request may be settled without the user.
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
    // Stays true for Claude, so there the host's prompt alone decides and no query is made.
    bool rowPending = true;
    if (!isClaude) {
        const QString userId = cachedUserId().value_or(QString());
        rowPending = co_await d->m_permissionRows.pendingPermissionRowExists(userId, sid, request.tool, rowId);
        if (!alive)
            co_return;
    }
    if (!promptShown || !rowPending) {
        // The push key is released as well, so the same request can claim its push again if it
        // comes back.
        forgetPermissionPresentation(sid, pushKey);
        realtimeLog(QStringLiteral("permission push skipped; no pending row sid=") + sid + QStringLiteral(" tool=") +
                    request.tool);
        co_return;
    }
    const QString projectName = ConversationReader::preferredProjectDisplayName(conversation.projectName, std::nullopt);
    const QString agentType = ConversationReader::AgentTypes::rawValue(conversation.agentType);
    // Both tasks start here, so the notification and the live activity go out side by side.
    QCoro::Task<> notification =
        pushPermissionNotification(sid, projectName, agentType, request.tool, request.description, rowId);
    QCoro::Task<> liveActivity = pushLiveActivityActive(false);
    co_await std::move(notification);
    co_await std::move(liveActivity);
}

