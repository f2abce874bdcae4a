// Publishing a pending request for the phone, its pushes, and retiring it once answered here.
#include "backend/PermissionBridge.h"

#include "backend/AccountLink.h"
#include "backend/BackendClient.h"
#include "backend/FunctionsClient.h"
#include "backend/MirrorLog.h"
#include "backend/PermissionPushText.h"
#include "backend/PermissionRows.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/TextUtil.h"
#include "transcripts/ProjectIdentity.h"

#include <QJsonArray>

#include <QCoroTimer>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;

namespace {

using MirrorSupport::log;
using MirrorSupport::shortId;
using PermissionTable::kPending;
using PermissionTable::kPermissions;

// Time given to agents other than Claude before pushPublished looks whether the request is still
// open.
constexpr auto kNonClaudeSettle = std::chrono::milliseconds(200);
constexpr qsizetype kTitleCharacters = 40;

// No options become JSON null, not an empty list, so the column tells a request without choices by
// null.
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

// An empty list, a first entry that is no object and a missing id all end in a value that is not a
// number, hence in no id, without separate checks.
std::optional<qint64> firstRowId(const QJsonValue& rows)
{
    const QJsonValue id = rows.toArray().first().toObject().value(QLatin1String("id"));
    return id.isDouble() ? std::optional(id.toInteger()) : std::nullopt;
}

}  // namespace

// Giving the key also releases the claim made by claimPush, so a later publication of the same
// content can be pushed.
void PermissionBridge::forgetPresentation(const QString& sessionId, const std::optional<QString>& pushKey)
{
    forgetPresentation(sessionId);
    if (pushKey)
        forgetPush(*pushKey);
}

QCoro::Task<> PermissionBridge::retireAnswered(QString sessionId, QString dedupKey, QString tool,
                                               std::optional<QString> description, QDateTime receivedAt,
                                               QDateTime at, std::optional<QString> decision)
{
    // Noted before the first suspension: a publication still waiting for its insert finds the
    // answer in announcePublished and consumes its own row there.
    markResolved(sessionId, dedupKey, at, decision);
    const QList<qint64> rows = takeAnsweredRows(sessionId, dedupKey, Resolution{at, decision});
    // No row is known here when its insert has not returned yet or its id was not recorded; the
    // request is then looked up by its session, tool, description and arrival instead of by row
    // id.
    if (rows.isEmpty())
        co_await m_rows.consumeAnsweredRequest(sessionId, tool, description, receivedAt, decision);
    else
        co_await m_rows.consumeAnsweredRows(rows, decision);
}

// Writes the session's row, then the permission row, and leaves the rest to announcePublished. A
// failed write ends the publication and takes back the presentation begun before it; nothing is
// retried here.
QCoro::Task<> PermissionBridge::publish(ConversationInfo conversation, PermissionPublication request)
{
    // Read once, so both rows carry the same user even if the account changes during the waits.
    const std::optional<QString> userId = m_account.writableAccount();
    if (!m_client || !userId)
        co_return;
    const QString sid = conversation.sessionId;
    if (request.tool.trimmed() == QLatin1String("AskUserQuestion")) {
        Log::realtime(QStringLiteral("permission sync skipped; AskUserQuestion is handled as question state sid=") + sid);
        co_await m_rows.discardAskUserQuestionPermission(sid, std::nullopt, request.description);
        co_return;
    }
    const bool isCodex = conversation.agentType == AgentType::codex;
    // Codex asks again with the same key for a new prompt; only other agents' keys name one request.
    const std::optional<QString> resolvableKey = isCodex ? std::nullopt : request.dedupKey;
    // Skips a request answered before its publication began. One received at 12:00:00 and answered
    // at 12:00:05 is dropped at 12:00:10, but the same text received at 12:00:20 is published.
    if (resolvableKey && wasKeyResolved(sid, *resolvableKey, request.receivedAt, m_clock.now())) {
        Log::realtime(QStringLiteral("permission sync skipped; already resolved sid=") + sid + QStringLiteral(" tool=")
                      + request.tool);
        co_return;
    }
    // Begun before the first wait, so the session counts as presenting while the writes run; the
    // failure branches below must therefore undo it.
    beginPresentation(sid, m_clock.now());

    // Taken before the first wait. After each one this object may be gone, so no member may be
    // touched until the check has passed.
    const std::weak_ptr<const bool> alive = m_alive;
    const SessionRow row = m_host.sessionRow(conversation, *userId);
    const BackendClient::Upsert onSessionId{.onConflict = SessionRow::conflictKey};
    const BackendResponse upserted = co_await m_client->upsert(QStringLiteral("sessions"), row.toJson(), onSessionId);
    if (alive.expired())
        co_return;
    if (!upserted.ok()) {
        log(QStringLiteral("Permission sync: session upsert failed: ") + upserted.error->description());
        forgetPresentation(sid);
        co_return;
    }
    // Committed only after the write succeeded, so a failed upsert is not taken for the stored
    // state.
    m_host.commitSessionRow(row);

    const QJsonObject permissionRow{{QStringLiteral("user_id"), *userId},
                                    {QStringLiteral("session_id"), sid},
                                    {QStringLiteral("tool_name"), request.tool},
                                    {QStringLiteral("description"), optionalText(request.description)},
                                    {QStringLiteral("question"), optionalText(request.question)},
                                    {QStringLiteral("options"), optionsJson(request.options)},
                                    {QStringLiteral("status"), kPending}};
    // The inserted row is asked back because its id is needed to track it, to settle it and to
    // name it in the push.
    const BackendResponse inserted =
        co_await m_client->insert(kPermissions, permissionRow, BackendClient::Returning::representation);
    if (alive.expired())
        co_return;
    // A successful answer that is not a list counts as a failure too; it may carry no error, hence
    // the fallback text.
    if (!inserted.ok() || !inserted.value.isArray()) {
        log(QStringLiteral("Permission sync failed: ") +
            (inserted.error ? inserted.error->description() : QStringLiteral("the answer is not a list of rows")));
        forgetPresentation(sid);
        co_return;
    }
    const std::optional<qint64> rowId = firstRowId(inserted.value);
    // Uses the request's own key and not resolvableKey, so Codex rows are noted as well and
    // retireAnswered can find them. It must come before announcePublished, which takes the row out
    // again if the request was answered meanwhile.
    if (rowId && request.dedupKey)
        notePublishedRow(sid, *request.dedupKey, request.receivedAt, *rowId);
    co_await announcePublished(std::move(conversation), std::move(request), rowId, resolvableKey);
}

QCoro::Task<> PermissionBridge::announcePublished(ConversationInfo conversation, PermissionPublication request,
                                                  std::optional<qint64> rowId, std::optional<QString> resolvableKey)
{
    const std::weak_ptr<const bool> alive = m_alive;
    const QString sid = conversation.sessionId;
    std::optional<Resolution> resolution;
    // Closes the gap left by the insert. If the request arrives at 12:00:00, is answered at
    // 12:00:01 and its insert returns at 12:00:02, retireAnswered saw no row, but the answer's key
    // is found here and the row is consumed instead of pushed.
    if (rowId && resolvableKey)
        resolution = keyResolution(sid, *resolvableKey, request.receivedAt, m_clock.now());
    if (resolution) {
        Log::realtime(QStringLiteral("permission post-insert consume sid=") + sid + QStringLiteral(" tool=")
                      + request.tool + QStringLiteral(" id=") + QString::number(*rowId));
        // Also remembers the rows as resolved, so that rowResolution can tell what became of them
        // if the phone answers late.
        const QList<qint64> answered = takeAnsweredRows(sid, *resolvableKey, *resolution);
        co_await m_rows.consumeAnsweredRows(answered, resolution->decision);
        if (!alive.expired())
            forgetPresentation(sid);
        co_return;
    }
    // Codex requests have no resolvable key, so the check above never ends their publication;
    // older rows of the session are dealt with before the new request is pushed.
    if (conversation.agentType == AgentType::codex) {
        co_await m_rows.consumeOlderPermissionBatchRows(sid, 3.0);
        if (alive.expired())
            co_return;
    }
    // Built from session, tool and description, not from the row's id, so a second row for the
    // same content does not notify the phone again until forgetPush releases the signature.
    const QString pushKey = PermissionPushText::permissionContentSignature(sid, request.tool, request.description);
    if (!claimPush(pushKey)) {
        // The phone heard of this request already; its live activity may still show an older state.
        co_await m_host.refreshLiveActivity(false);
        co_return;
    }
    co_await pushPublished(std::move(conversation), std::move(request), rowId, pushKey);
}

// Sends the notification for a push already claimed, after a last look whether the request is
// still open. Leaving without sending must release the claim, or the same content would stay
// silent.
QCoro::Task<> PermissionBridge::pushPublished(ConversationInfo conversation, PermissionPublication request,
                                              std::optional<qint64> rowId, QString pushKey)
{
    const std::weak_ptr<const bool> alive = m_alive;
    const QString sid = conversation.sessionId;
    const bool isClaude = conversation.agentType == AgentType::claude;
    if (!isClaude) {
        co_await QCoro::sleepFor(kNonClaudeSettle);
        if (alive.expired())
            co_return;
    }
    // Asked after the pause, so a prompt that closed during those 200 milliseconds is no longer
    // pushed.
    const bool promptShown = m_appHost->hasPendingPermissionPrompt(sid, request.tool, request.description);
    bool rowPending = true;
    // For Claude the prompt shown here decides alone and rowPending stays true; for other agents
    // the row must still be pending as well.
    if (!isClaude) {
        const QString userId = m_account.userId().value_or(QString());
        rowPending = co_await m_rows.pendingPermissionRowExists(userId, sid, request.tool, rowId);
        if (alive.expired())
            co_return;
    }
    if (!promptShown || !rowPending) {
        // Ends the presentation and frees the signature, so the request can be pushed if it is
        // published again.
        forgetPresentation(sid, pushKey);
        Log::realtime(QStringLiteral("permission push skipped; no pending row sid=") + sid + QStringLiteral(" tool=")
                      + request.tool);
        co_return;
    }
    QJsonObject fields{
        {QStringLiteral("project_name"),
         ConversationReader::preferredProjectDisplayName(conversation.projectName, std::nullopt)},
        {QStringLiteral("agent_type"), ConversationReader::AgentTypes::rawValue(conversation.agentType)},
        {QStringLiteral("tool"), request.tool},
        {QStringLiteral("description"), PermissionPushText::sanitizePushText(request.description)}};
    // Without an id the push still goes out, only without naming its row.
    if (rowId)
        fields.insert(QStringLiteral("permission_id"), *rowId);
    const QString shortSid = shortId(sid);
    // Both tasks start here, so the notification and the live activity go out side by side.
    QCoro::Task<> notification =
        push(QStringLiteral("permission"), sid, fields,
             QStringLiteral("Permission push sent sid=%1 tool=%2").arg(shortSid, request.tool),
             QStringLiteral("Permission push failed sid=%1").arg(shortSid));
    QCoro::Task<> liveActivity = m_host.refreshLiveActivity(false);
    // Only local values are used from here on, so no check that this object still exists is needed
    // between the two waits.
    co_await std::move(notification);
    co_await std::move(liveActivity);
}

// ── Pushes ───────────────────────────────────────────────────────────────────────────────────

QCoro::Task<> PermissionBridge::push(QString type, QString sessionId, QJsonObject fields, QString successLine,
                                     QString failurePrefix)
{
    // No answer at all is passed over without a log line; only an answer, good or bad, is
    // reported. The lines use the arguments alone, so they may run after this object is gone.
    const std::optional<BackendResponse> answer = co_await m_functions.push(type, sessionId, fields);
    if (answer)
        Log::console(lcBackend, "Vestibrook",
                     answer->ok() ? successLine
                                  : failurePrefix + QStringLiteral(" err=") + answer->error->description());
}

QCoro::Task<> PermissionBridge::pushQuestion(QString sessionId, std::optional<QString> projectName,
                                             QString agentType, QString questionTitle,
                                             std::optional<QString> questionHeader)
{
    QJsonObject fields{{QStringLiteral("project_name"), projectName.value_or(QString())},
                       {QStringLiteral("agent_type"), agentType},
                       {QStringLiteral("question_title"), questionTitle}};
    // An empty header is treated like a missing one: the field is left out.
    if (questionHeader && !questionHeader->isEmpty())
        fields.insert(QStringLiteral("question_header"), *questionHeader);
    const QString sid = shortId(sessionId);
    co_await push(QStringLiteral("question"), sessionId, fields,
                  QStringLiteral("Question push sent sid=%1 title=%2")
                      .arg(sid, TextUtil::firstCharacters(questionTitle, kTitleCharacters)),
                  QStringLiteral("Question push failed sid=%1").arg(sid));
}

QCoro::Task<> PermissionBridge::pushResolvedDismiss(QString sessionId, QString tool,
                                                    std::optional<QString> description,
                                                    std::optional<qint64> permissionId)
{
    // Released before the wait, so the same request asked again can be pushed while the dismissal
    // is still being sent. Tool and description must match those published, or the signature
    // differs and the claim stays.
    forgetPush(PermissionPushText::permissionContentSignature(sessionId, tool, description));
    QJsonObject fields{{QStringLiteral("tool"), tool},
                       {QStringLiteral("description"), description.value_or(QString())}};
    if (permissionId)
        fields.insert(QStringLiteral("permission_id"), *permissionId);
    const QString sid = shortId(sessionId);
    co_await push(QStringLiteral("permission_resolved"), sessionId, fields,
                  QStringLiteral("Permission resolved dismiss push sent sid=%1 tool=%2").arg(sid, tool),
                  QStringLiteral("Permission resolved dismiss push failed sid=%1").arg(sid));
}
