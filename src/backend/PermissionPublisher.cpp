/*
 * Writes permission requests to the backend and announces them to the phone, while remembering
 * locally which requests were answered. Publishing upserts the session, inserts the row, looks
 * again for an answer that arrived meanwhile, and pushes only if the prompt still waits.
 * retireAnswered works from the other side: it records the answer first and then closes the rows
 * known for that request. The two can interleave at each suspension, and the maps keyed by session
 * and dedup key let whichever comes second see what the first has done.
 */
#include "backend/PermissionPublisher.h"

#include "backend/AccountLink.h"
#include "backend/BackendClient.h"
#include "backend/FunctionsClient.h"
#include "backend/MirrorLog.h"
#include "backend/PermissionPushText.h"
#include "backend/PermissionRows.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/TextUtil.h"
#include "shared/SessionIds.h"
#include "transcripts/ProjectIdentity.h"

#include <QJsonArray>

#include <QCoroTimer>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;

namespace {

using MirrorSupport::log;
using SessionIds::logId;
using PermissionTable::kPending;
using PermissionTable::kPermissions;

// Agents other than Claude get this pause before the prompt is checked, so one answered within 200
// ms causes no notification.
constexpr auto kNonClaudeSettle = std::chrono::milliseconds(200);
constexpr qsizetype kTitleCharacters = 40;
constexpr qint64 kResolvedKeySeconds = 60;
// Kept ten times as long as a resolved key, because the phone's answer to a row can arrive long
// after the request was settled here, and rowResolution must still find it.
constexpr qint64 kResolvedRowSecs = 600;

// Session s1 and key k1 give "s1|k1", so the same dedup key in two sessions stays apart.
QString resolutionKey(const QString& sessionId, const QString& dedupKey)
{
    return sessionId + u'|' + dedupKey;
}

// The cut-off itself is dropped too: with 12:00:00, an entry of exactly that time goes and one a
// millisecond later stays.
void dropUntil(QHash<QString, QDateTime>& times, const QDateTime& cutOff)
{
    times.removeIf([&](const auto& entry) { return entry.value() <= cutOff; });
}

// No options become null, not an empty array; otherwise each option becomes an object with its own
// keys.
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

// Sends an explicit null for a missing text, which keeps it apart from an empty one.
QJsonValue optionalText(const std::optional<QString>& text)
{
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

// An empty array is fine: first() then yields an undefined value, which ends as no id. Publishing
// goes on without an id, but the row cannot be tracked for a later answer.
std::optional<qint64> firstRowId(const QJsonArray& rows)
{
    const QJsonValue id = rows.first().toObject().value(QLatin1String("id"));
    return id.isDouble() ? std::optional(id.toInteger()) : std::nullopt;
}

}  // namespace

PermissionPublisher::PermissionPublisher(const MirrorParts& parts, PermissionRows& rows, FunctionsClient& functions,
                                         const std::shared_ptr<MirrorHost>& appHost, Host& host)
    : m_client(parts.client),
      m_account(parts.account),
      m_rows(rows),
      m_functions(functions),
      m_appHost(appHost),
      m_host(host),
      m_clock(parts.clock)
{
}

PermissionPublisher::~PermissionPublisher() = default;

// ── What became of the requests here ─────────────────────────────────────────────────────────

void PermissionPublisher::markResolved(const QString& sessionId, const QString& dedupKey, const QDateTime& at,
                                       const std::optional<QString>& decision)
{
    m_resolvedAt.insert(sessionId, at);
    // The session counts as resolved in either case; without a key there is no single request to
    // remember.
    if (!dedupKey.isEmpty()) {
        Resolution& resolution = m_resolvedKeys[resolutionKey(sessionId, dedupKey)];
        resolution.at = at;
        // A later report without a decision moves the time but keeps the known answer: allow at
        // 10:00:00 and then an unknown decision at 10:00:05 leaves allow at 10:00:05.
        if (decision)
            resolution.decision = decision;
    }
    m_presentedAt.remove(sessionId);
}

void PermissionPublisher::noteDecisionDelivered(const QString& sessionId, const QString& tool,
                                                const QString& description)
{
    // Only the session is marked, not a key, since the dedup key is not known here. Dropping the
    // push signature lets the same request notify the phone again if it is asked anew.
    m_resolvedAt.insert(sessionId, m_clock.now());
    forgetPresentation(sessionId, PermissionPushText::permissionContentSignature(sessionId, tool, description));
}

bool PermissionPublisher::isResolvedSince(const QString& sessionId, const QDateTime& cutOff)
{
    // The query also prunes, so the cut-off is lasting: after asking with 12:05, a call with 12:00
    // no longer finds an entry from 12:03.
    dropUntil(m_resolvedAt, cutOff);
    return m_resolvedAt.contains(sessionId);
}

QHash<QString, QDateTime> PermissionPublisher::resolvedSince(const QDateTime& cutOff)
{
    dropUntil(m_resolvedAt, cutOff);
    return m_resolvedAt;
}

std::optional<PermissionPublisher::Resolution> PermissionPublisher::keyResolution(
    const QString& sessionId, const QString& dedupKey, const std::optional<QDateTime>& receivedAt,
    const QDateTime& now)
{
    const QDateTime cutOff = now.addSecs(-kResolvedKeySeconds);
    m_resolvedKeys.removeIf([&](const auto& entry) { return entry.value().at <= cutOff; });
    const auto resolved = m_resolvedKeys.constFind(resolutionKey(sessionId, dedupKey));
    // A resolution older than the request belongs to an earlier prompt with the same key. Resolved
    // at 12:00:05, a request received at 12:00:03 counts as answered, while one received at
    // 12:00:10 is new. Without a receive time, a remembered resolution counts as it is.
    if (resolved == m_resolvedKeys.cend() || (receivedAt && resolved->at < *receivedAt))
        return std::nullopt;
    return *resolved;
}

QList<qint64> PermissionPublisher::takeAnsweredRows(const QString& sessionId, const QString& dedupKey,
                                                    const Resolution& resolution)
{
    // Measured from the time of this resolution, not from the current time.
    const QDateTime cutOff = resolution.at.addSecs(-kResolvedRowSecs);
    m_resolvedRows.removeIf([&](const auto& entry) { return entry.value().at <= cutOff; });
    const auto published = m_publishedRows.find(resolutionKey(sessionId, dedupKey));
    if (published == m_publishedRows.end())
        return {};
    QList<qint64> answered;
    // One key can have several rows. Those received after the answer stay listed, because they
    // belong to a later prompt; a row without a receive time is taken as answered.
    published->removeIf([&](const PublishedRow& row) {
        if (row.receivedAt && *row.receivedAt > resolution.at)
            return false;
        answered << row.id;
        // From now on settleDecision can see by row id that the request was answered here, and
        // which answer was given.
        m_resolvedRows.insert(row.id, resolution);
        return true;
    });
    // An emptied list is removed so that the map does not grow by one entry for each request ever
    // answered.
    if (published->isEmpty())
        m_publishedRows.erase(published);
    return answered;
}

std::optional<PermissionPublisher::Resolution> PermissionPublisher::rowResolution(qint64 rowId) const
{
    // Does not prune, so an entry past its time is still found until the next takeAnsweredRows
    // clears it.
    const auto resolved = m_resolvedRows.constFind(rowId);
    return resolved == m_resolvedRows.cend() ? std::nullopt : std::optional(*resolved);
}

void PermissionPublisher::forgetPresentation(const QString& sessionId)
{
    m_presentedAt.remove(sessionId);
}

void PermissionPublisher::forgetPresentation(const QString& sessionId, const std::optional<QString>& pushKey)
{
    m_presentedAt.remove(sessionId);
    // Without its key in this set, the same request can send a notification again.
    if (pushKey)
        m_pushesSent.remove(*pushKey);
}

std::optional<QDateTime> PermissionPublisher::presentedAt(const QString& sessionId) const
{
    const auto presented = m_presentedAt.constFind(sessionId);
    return presented == m_presentedAt.cend() ? std::nullopt : std::optional(*presented);
}

QHash<QString, QDateTime> PermissionPublisher::presentingSince(const QDateTime& cutOff)
{
    dropUntil(m_presentedAt, cutOff);
    return m_presentedAt;
}

void PermissionPublisher::forgetAccount()
{
    // The maps of resolved sessions and keys are left alone, so a request answered just before the
    // change of account is still recognised by publish.
    m_publishedRows.clear();
    m_resolvedRows.clear();
    m_pushesSent.clear();
    m_presentedAt.clear();
}

// ── Publishing ───────────────────────────────────────────────────────────────────────────────

QCoro::Task<> PermissionPublisher::retireAnswered(QString sessionId, QString dedupKey, QString tool,
                                                  std::optional<QString> description, QDateTime receivedAt,
                                                  QDateTime at, std::optional<QString> decision)
{
    // Must come before the first suspension. A publish that is waiting for its insert looks for
    // this record afterwards; recorded later, the new row could be announced as still open.
    markResolved(sessionId, dedupKey, at, decision);
    const QList<qint64> rows = takeAnsweredRows(sessionId, dedupKey, Resolution{at, decision});
    // No known row means that the insert has not returned yet, or that the row was not tracked
    // under this key. The backend rows are then matched by the request's own details instead of by
    // id.
    if (rows.isEmpty())
        co_await m_rows.consumeAnsweredRequest(sessionId, tool, description, receivedAt, decision);
    else
        co_await m_rows.consumeAnsweredRows(rows, decision);
}

QCoro::Task<> PermissionPublisher::publish(ConversationInfo conversation, PermissionPublication request)
{
    const std::optional<QString> userId = m_account.writableAccount();
    if (!m_client || !userId)
        co_return;
    // A copy, because `conversation` is moved away at the end while the failure handlers and log
    // lines still need the id.
    const QString sid = conversation.sessionId;
    if (request.tool.trimmed() == QLatin1String("AskUserQuestion")) {
        Log::realtime(QStringLiteral("permission sync skipped; AskUserQuestion is handled as question state sid=") + sid);
        co_await m_rows.discardAskUserQuestionPermission(sid, std::nullopt, request.description);
        co_return;
    }
    const bool isCodex = conversation.agentType == AgentType::codex;
    // Codex asks again with the same key for a new prompt; only other agents' keys name one request.
    const std::optional<QString> resolvableKey = isCodex ? std::nullopt : request.dedupKey;
    // The first of two looks for an answer; this one saves the backend calls when the request was
    // settled before publishing began.
    if (resolvableKey && keyResolution(sid, *resolvableKey, request.receivedAt, m_clock.now())) {
        Log::realtime(QStringLiteral("permission sync skipped; already resolved sid=") + sid + QStringLiteral(" tool=")
                      + request.tool);
        co_return;
    }
    // A new request ends the session's resolved state. The session counts as presenting before the
    // row exists, and both failure handlers below take that back.
    m_resolvedAt.remove(sid);
    m_presentedAt.insert(sid, m_clock.now());

    const std::weak_ptr<const bool> alive = m_alive;
    const SessionRow row = m_host.sessionRow(conversation, *userId);
    // A session already known under the conflict key is updated instead of added twice.
    const BackendClient::Upsert onSessionId{.onConflict = SessionRow::conflictKey};
    const std::optional<BackendResponse> upserted = co_await answered(
        m_client->upsert(QStringLiteral("sessions"), row.toJson(), onSessionId), alive, [&](const QString& why) {
            log(QStringLiteral("Permission sync: session upsert failed: ") + why);
            forgetPresentation(sid);
        });
    // Without the session no permission row is written, so the backend does not get a request
    // whose session it failed to take.
    if (!upserted)
        co_return;
    // Committed only after the backend accepted the row, so the host does not record a state that
    // was not stored.
    m_host.commitSessionRow(row);

    const QJsonObject permissionRow{{QStringLiteral("user_id"), *userId},
                                    {QStringLiteral("session_id"), sid},
                                    {QStringLiteral("tool_name"), request.tool},
                                    {QStringLiteral("description"), optionalText(request.description)},
                                    {QStringLiteral("question"), optionalText(request.question)},
                                    {QStringLiteral("options"), optionsJson(request.options)},
                                    {QStringLiteral("status"), kPending}};
    // The inserted row is asked for in return, because its id is needed to close it and to name it
    // in the push.
    const std::optional<QJsonArray> inserted = co_await answeredRows(
        m_client->insert(kPermissions, permissionRow, BackendClient::Returning::representation), alive,
        [&](const QString& problem) {
            log(QStringLiteral("Permission sync failed: ") + problem);
            forgetPresentation(sid);
        });
    if (!inserted)
        co_return;
    const std::optional<qint64> rowId = firstRowId(*inserted);
    // Uses the request's own key, not resolvableKey, so Codex rows are tracked as well and an
    // answer given here can close them. The list allows for a key that is used again.
    if (rowId && request.dedupKey)
        m_publishedRows[resolutionKey(sid, *request.dedupKey)].append({*rowId, request.receivedAt});
    co_await announcePublished(std::move(conversation), std::move(request), rowId, resolvableKey);
}

QCoro::Task<> PermissionPublisher::announcePublished(ConversationInfo conversation,
                                                     PermissionPublication request, std::optional<qint64> rowId,
                                                     std::optional<QString> resolvableKey)
{
    const std::weak_ptr<const bool> alive = m_alive;
    const QString sid = conversation.sessionId;
    std::optional<Resolution> resolution;
    // The second look, for an answer that came while the upsert or insert was waiting. Received at
    // 12:00:00, answered at 12:00:01, inserted at 12:00:02: retireAnswered had no row id yet, so
    // the row is closed here and no push goes out. Codex has no resolvable key and skips this.
    if (rowId && resolvableKey)
        resolution = keyResolution(sid, *resolvableKey, request.receivedAt, m_clock.now());
    if (resolution) {
        Log::realtime(QStringLiteral("permission post-insert consume sid=") + sid + QStringLiteral(" tool=")
                      + request.tool + QStringLiteral(" id=") + QString::number(*rowId));
        // The row just inserted was listed under this key before the call, so it is among the ids
        // taken here, together with older ones received no later than the answer.
        const QList<qint64> answered = takeAnsweredRows(sid, *resolvableKey, *resolution);
        co_await m_rows.consumeAnsweredRows(answered, resolution->decision);
        if (!alive.expired())
            forgetPresentation(sid);
        co_return;
    }
    if (conversation.agentType == AgentType::codex) {
        co_await m_rows.consumeOlderPermissionBatchRows(sid, 3.0);
        if (alive.expired())
            co_return;
    }
    // Built from the content and not from the row id, so publishing the same request twice leads
    // to one notification.
    const QString pushKey = PermissionPushText::permissionContentSignature(sid, request.tool, request.description);
    if (m_pushesSent.contains(pushKey)) {
        // The phone heard of this request already; its live activity may still show an older state.
        co_await m_host.refreshLiveActivity(false);
        co_return;
    }
    // Marked before pushPublished can suspend; otherwise a second publish of the same content
    // during the pause would send its own push.
    m_pushesSent.insert(pushKey);
    co_await pushPublished(std::move(conversation), std::move(request), rowId, pushKey);
}

QCoro::Task<> PermissionPublisher::pushPublished(ConversationInfo conversation, PermissionPublication request,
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
    // Asked after the pause, so a prompt answered in the meantime is seen as gone.
    const bool promptShown = m_appHost->hasPendingPermissionPrompt(sid, request.tool, request.description);
    // Stays true for Claude, whose row is not queried; there the prompt alone decides.
    bool rowPending = true;
    if (!isClaude) {
        const QString userId = m_account.userId().value_or(QString());
        rowPending = co_await m_rows.pendingPermissionRowExists(userId, sid, request.tool, rowId);
        if (alive.expired())
            co_return;
    }
    // Either sign of an answer stops the push. The key has to be released too, or the next
    // identical request would be treated as already announced.
    if (!promptShown || !rowPending) {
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
    // Left out when the insert returned no id, rather than sent as null.
    if (rowId)
        fields.insert(QStringLiteral("permission_id"), *rowId);
    const QString shortSid = logId(sid);
    // Both tasks start here, so the notification and the live activity go out side by side.
    QCoro::Task<> notification =
        push(QStringLiteral("permission"), sid, fields,
             QStringLiteral("Permission push sent sid=%1 tool=%2").arg(shortSid, request.tool),
             QStringLiteral("Permission push failed sid=%1").arg(shortSid));
    QCoro::Task<> liveActivity = m_host.refreshLiveActivity(false);
    // Waiting for one after the other does not put them in sequence, since both are already
    // running; the total is about that of the slower one.
    co_await std::move(notification);
    co_await std::move(liveActivity);
}

// ── Pushes ───────────────────────────────────────────────────────────────────────────────────

QCoro::Task<> PermissionPublisher::push(QString type, QString sessionId, QJsonObject fields, QString successLine,
                                        QString failurePrefix)
{
    // The outcome goes to the log only, so callers continue in the same way whether or not the
    // push succeeded. Without an answer nothing is logged.
    const std::optional<BackendResponse> answer = co_await m_functions.push(type, sessionId, fields);
    if (answer)
        Log::console(lcBackend, "Vestibrook",
                     answer->ok() ? successLine
                                  : failurePrefix + QStringLiteral(" err=") + answer->error->description());
}

QCoro::Task<> PermissionPublisher::pushQuestion(QString sessionId, std::optional<QString> projectName,
                                                QString agentType, QString questionTitle,
                                                std::optional<QString> questionHeader)
{
    QJsonObject fields{{QStringLiteral("project_name"), projectName.value_or(QString())},
                       {QStringLiteral("agent_type"), agentType},
                       {QStringLiteral("question_title"), questionTitle}};
    // An empty header is treated like a missing one and left out, whereas a missing project name
    // is sent as empty text.
    if (questionHeader && !questionHeader->isEmpty())
        fields.insert(QStringLiteral("question_header"), *questionHeader);
    const QString sid = logId(sessionId);
    // Only the log line shortens the title to 40 characters; the push carries it in full.
    co_await push(QStringLiteral("question"), sessionId, fields,
                  QStringLiteral("Question push sent sid=%1 title=%2")
                      .arg(sid, TextUtil::firstCharacters(questionTitle, kTitleCharacters)),
                  QStringLiteral("Question push failed sid=%1").arg(sid));
}

QCoro::Task<> PermissionPublisher::pushResolvedDismiss(QString sessionId, QString tool,
                                                       std::optional<QString> description,
                                                       std::optional<qint64> permissionId)
{
    // Done before the push suspends, so the same request asked again meanwhile is announced anew.
    // The signature must come from the same three values as in announcePublished, or the entry
    // would not be found.
    m_pushesSent.remove(PermissionPushText::permissionContentSignature(sessionId, tool, description));
    QJsonObject fields{{QStringLiteral("tool"), tool},
                       {QStringLiteral("description"), description.value_or(QString())}};
    if (permissionId)
        fields.insert(QStringLiteral("permission_id"), *permissionId);
    const QString sid = logId(sessionId);
    co_await push(QStringLiteral("permission_resolved"), sessionId, fields,
                  QStringLiteral("Permission resolved dismiss push sent sid=%1 tool=%2").arg(sid, tool),
                  QStringLiteral("Permission resolved dismiss push failed sid=%1").arg(sid));
}
