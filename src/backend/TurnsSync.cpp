/*
 * Carries parsed transcript turns to the backend table `conversation_turns`. A run passes its
 * conversations one by one through `syncOne`, which claims the transcript in the ledger, parses it
 * in the background and gathers rows in a shared `Run`. `upload` then sends the rows, commits them
 * to the turn-sync memory and deletes turns above the newest, while a run without rows may
 * schedule a retry. The claims are held until that work is done, so that two runs don't read one
 * session at once. Code that resumes after a wait checks `m_alive` before it touches members.
 */
#include "backend/TurnsSync.h"

#include "backend/AccountLink.h"
#include "backend/MirrorOrders.h"
#include "backend/ClockDelays.h"
#include "backend/MirrorLog.h"
#include "backend/SessionRowMirror.h"
#include "platform/Clock.h"

#include "backend/BackendClient.h"
#include "backend/BackendRows.h"
#include "platform/Log.h"
#include "platform/TextUtil.h"
#include "services/SettingsManager.h"
#include "transcripts/claude/ClaudeTurns.h"
#include "transcripts/codex/CodexTurns.h"
#include "usage/UsageHttp.h"

#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <array>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;

namespace {

// A Codex transcript must be larger than this to skip the full scan; one of exactly 50,000,000
// bytes is still scanned whole.
constexpr qint64 kLargeCodexTranscriptBytes = 50'000'000;
constexpr qint64 kRetryableTranscriptBytes = 20'000'000;
constexpr int kParseMargin = 4;
constexpr auto kWaitPoll = std::chrono::milliseconds(100);
constexpr auto kDeferredRetryDelay = std::chrono::milliseconds(100);
constexpr auto kEmptyRowsRetryDelay = std::chrono::milliseconds(500);
constexpr qint64 kTurnsPassIntervalMs = 15'000;
constexpr qint64 kRecentActivitySeconds = 600;
// These three columns identify a turn, so sending the same turn again meets its existing row
// instead of adding a second one.
const BackendClient::Upsert kTurnsUpsert{.onConflict = QStringLiteral("user_id,session_id,turn_number")};

using Log::boolText;

QString sessionIdsOf(const QList<ConversationInfo>& conversations)
{
    QStringList ids;
    for (const ConversationInfo& conversation : conversations)
        ids << conversation.sessionId;
    return ids.join(QLatin1Char(','));
}

qsizetype characters(const std::optional<QString>& text)
{
    return text ? TextUtil::characterCount(*text) : 0;
}

TranscriptSignature readSignature(const QString& path)
{
    // A missing file gives a default signature rather than an error; the parse is still attempted
    // with it.
    const QFileInfo info(path);
    if (!info.exists())
        return {};
    return {.modified = info.lastModified().toUTC(), .size = info.size()};
}

/// Seconds since 2001-01-01 UTC in the shortest form that reads back alike, never without a
/// fraction; an unreadable time counts as the first day of year 1.
QString referenceSeconds(const QDateTime& time)
{
    static const QDateTime reference(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    static const QDateTime distantPast(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
    const double seconds = double(reference.msecsTo(time.isValid() ? time : distantPast)) / 1000.0;
    QString text = QString::number(seconds, 'g', QLocale::FloatingPointShortest);
    // A whole number gets a fraction: two seconds after the reference gives "2", then "2.0", while
    // "1.5" and exponent forms stay as they are.
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
        text += QStringLiteral(".0");
    return text;
}

QString parseSignature(const QString& sessionId, const TranscriptSignature& signature)
{
    // Session "s1" with 120 bytes, modified two seconds after the reference time, gives
    // "s1#120#2.0"; a change of size or time makes a different claim.
    return sessionId + QLatin1Char('#') + QString::number(signature.size) + QLatin1Char('#')
           + referenceSeconds(signature.modified);
}

QString timestampForLog(const std::optional<QString>& timestamp)
{
    return timestamp ? QLatin1Char('"') + *timestamp + QLatin1Char('"') : QStringLiteral("none");
}

std::optional<QString> turnDetailText(const QList<QJsonObject>& blocks)
{
    // No blocks means no value at all, which keeps a turn without detail apart from one holding an
    // empty JSON array.
    if (blocks.isEmpty())
        return std::nullopt;
    QJsonArray array;
    for (const QJsonObject& block : blocks)
        array.append(block);
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

const ConversationReader::ConversationTurnData& newestTurn(const QList<ConversationReader::ConversationTurnData>& turns)
{
    // The list must not be empty, since the end iterator would be dereferenced; `syncOne` returns
    // on empty turns before it calls this. The result refers into the caller's list, so that list
    // has to outlive it.
    return *std::max_element(turns.cbegin(), turns.cend(),
                             [](const auto& a, const auto& b) { return a.turnNumber < b.turnNumber; });
}

/// Working or waiting, or finished after `cutOff`.
bool isRecentSince(const ConversationInfo& conversation, const QDateTime& cutOff)
{
    switch (conversation.state) {
    case SessionState::idle:
        // An idle session is judged by its last user message, and by the file's modification time
        // only when there is none. A time equal to the cut-off is already too old.
        return conversation.lastUserMessageTime.value_or(conversation.lastModified) > cutOff;
    case SessionState::completed:
        return conversation.completedAt.value_or(conversation.lastModified) > cutOff;
    default:
        return true;
    }
}

bool transcriptSizeAllowsParse(const ConversationInfo& conversation)
{
    const QFileInfo info(conversation.sessionFile);
    // A file that isn't there passes, since it may still appear before the retry; one of exactly
    // 20,000,000 bytes passes too.
    return !info.exists() || info.size() <= kRetryableTranscriptBytes;
}

using MirrorSupport::appendSyncLog;

}  // namespace

// The client pointer and the references to clock, account, session rows and host are kept, not
// owned, so what they refer to must outlive this object.
TurnsSync::TurnsSync(const MirrorParts& parts, std::chrono::milliseconds parseWaitTimeout,
                     const SessionRowMirror& sessionRows, Host& host)
    : m_client(parts.client),
      m_deviceId(parts.deviceId),
      m_clock(parts.clock),
      m_parseWaitTimeout(parseWaitTimeout),
      m_account(parts.account),
      m_sessionRows(sessionRows),
      m_host(host)
{
}

TurnsSync::~TurnsSync() = default;

// ── Passes ───────────────────────────────────────────────────────────────────────────────────

QCoro::Task<> TurnsSync::syncEach(QList<ConversationInfo> conversations, bool retry, int maxTurns,
                                  bool useStoredTurnLimit)
{
    // Small transcripts first: a large one being read never holds up the rest.
    MirrorOrders::sortConversationsByFileSize(conversations);
    const std::weak_ptr<const bool> alive(m_alive);
    for (const ConversationInfo& conversation : std::as_const(conversations)) {
        // A run per conversation uploads and releases its claims before the next one starts, so an
        // early result doesn't wait for the whole list.
        const QList<ConversationInfo> one{conversation};
        co_await sync(one, retry, maxTurns, useStoredTurnLimit);
        if (alive.expired())
            co_return;
    }
}

QCoro::Task<> TurnsSync::syncRecentIfDue(QList<ConversationInfo> conversations)
{
    const QDateTime current = m_clock.now();
    // The pass is claimed before the list is filtered, so a pass that finds nothing recent still
    // uses up the interval.
    if (!m_ledger.claimPass(current, kTurnsPassIntervalMs))
        co_return;
    // With a current time of 12:10:00 the cut-off is 12:00:00: a session completed at 11:59 is
    // dropped, while one still working stays however old its times are.
    const QDateTime cutOff = current.addSecs(-kRecentActivitySeconds);
    conversations.removeIf([&](const ConversationInfo& c) { return !isRecentSince(c, cutOff); });
    // The 0 is not a limit here: the last argument makes `sync` take the stored turn count
    // instead.
    if (!conversations.isEmpty())
        co_await syncEach(conversations, false, 0, true);
}

void TurnsSync::forceNextPass()
{
    m_ledger.resetPass();
}

// ── One run ──────────────────────────────────────────────────────────────────────────────────

QCoro::Task<> TurnsSync::sync(QList<ConversationInfo> conversations, bool retry, int maxTurns,
                                                      bool useStoredTurnLimit)
{
    // The checks below return before anything is claimed, so these early exits have nothing to
    // release.
    const QString counts = QString::number(conversations.size()) + QStringLiteral(" retry=") + boolText(retry);
    if (!m_client) {
        appendSyncLog(QStringLiteral("turn-sync skip reason=noClient conversations=") + counts);
        co_return;
    }
    if (m_deviceId.isEmpty()) {
        appendSyncLog(QStringLiteral("turn-sync skip reason=noDevice conversations=") + counts);
        co_return;
    }
    // Read once for the whole run: the seed query, the rows and the stale delete then use the same
    // user even if the account changes while the run is suspended. A missing and an empty id are
    // treated alike.
    const QString userId = m_account.userId().value_or(QString());
    if (userId.isEmpty()) {
        appendSyncLog(QStringLiteral("turn-sync skip reason=noUser conversations=") + counts);
        co_return;
    }

    Run run{.userId = userId,
                     .retry = retry,
                     .turnLimit = useStoredTurnLimit ? SettingsManager::storedSyncTurns() : maxTurns};
    // Each `co_await` can outlast this object. The weak pointer lives in the coroutine's own
    // frame, so it can be tested when the members can't; on expiry the claims need no release,
    // because the ledger went with the object.
    const std::weak_ptr<const bool> alive(m_alive);
    for (const ConversationInfo& conversation : conversations) {
        const ConversationInfo current = conversation;
        co_await syncOne(current, run);
        if (alive.expired())
            co_return;
    }
    if (!run.rows.isEmpty()) {
        co_await upload(run);
        if (alive.expired())
            co_return;
    } else {
        finishEmptyRun(conversations, run, maxTurns, useStoredTurnLimit);
    }
    // Released only after the upload or the empty-run bookkeeping, including after a failed
    // upload. Released sooner, another run could claim the session and compare its turns with a
    // memory that lacks this run's rows. Without the release, later runs would skip the session as
    // being parsed.
    releaseParses(run.claims);
}

QCoro::Task<> TurnsSync::syncOne(ConversationInfo conversation, Run& run)
{
    if (conversation.sessionFile.isEmpty())
        co_return;
    const QString sid = conversation.sessionId;
    // The uploader can go (sign-out) while a parse or a request is under way.
    const std::weak_ptr<const bool> alive(m_alive);
    // Only a retry waits; a first run that meets a busy session skips it below instead.
    if (run.retry) {
        co_await waitForParse(sid);
        if (alive.expired())
            co_return;
    }
    // Taken before the parse and after any wait. If the file grows while it is being read, the
    // older state is the one remembered, so the next run sees a difference and reads it again; a
    // signature taken afterwards would hide the added turns.
    const TranscriptSignature signature = readSignature(conversation.sessionFile);
    const QString fileName = QFileInfo(conversation.sessionFile).fileName();
    const std::optional<QString> skip = beginParse(sid, signature, parseSignature(sid, signature), run.claims);
    if (skip) {
        ++run.skipped;
        appendSyncLog(QStringLiteral("turn-parse skip %1 sid=%2 file=%3 bytes=%4").arg(*skip, sid, fileName).arg(signature.size));
        // The other run is reading a different state of this transcript and may miss the newest
        // turns, so another attempt is needed. With "unchanged" or "inflight" this very state is
        // already covered.
        if (*skip == QLatin1String("session-inflight"))
            deferRetry(conversation);
        co_return;
    }

    const bool codex = conversation.agentType == AgentType::codex;
    const bool uploadedBefore =
        m_ledger.withMemory([&](const TurnSyncMemory& memory) { return memory.hasUploadedRows(sid); });
    // A session waiting for permission is never treated as large, so its transcript gets the full
    // scan whatever its size.
    const bool large = codex && conversation.state != SessionState::permission && signature.size > kLargeCodexTranscriptBytes;
    QList<ExistingConversationTurnSnapshot> fetched;
    if (large && !uploadedBefore) {
        // At least one row is asked for, since `fetchRemoteSeed` returns nothing for a limit below
        // 1.
        const int seedLimit = std::max(run.turnLimit, 1);
        fetched = co_await fetchRemoteSeed(sid, run.userId, seedLimit);
        if (alive.expired())
            co_return;
    }
    // Kept for `buildRow`, which looks up the backend's copy of a turn by this key.
    for (const ExistingConversationTurnSnapshot& snapshot : std::as_const(fetched))
        run.seed.insert(TurnRows::turnKey(snapshot.sessionId, snapshot.turnNumber), snapshot);
    const QList<TurnData> seedTurns = TurnRows::turnDataFromRemoteSnapshots(fetched, run.turnLimit);
    // The full scan is dropped only when something makes up for it. A 60 MB Codex file with
    // earlier uploads, or with turns fetched from the backend, is not fully scanned; the same file
    // with neither is, and so is a Claude file of that size.
    const bool fullScan = !(large && (uploadedBefore || !seedTurns.isEmpty()));
    appendSyncLog(QStringLiteral("turn-parse start sid=%1 agent=%2 retry=%3 file=%4 bytes=%5 max=%6 fullScan=%7 seed=%8")
                      .arg(sid, ConversationReader::AgentTypes::rawValue(conversation.agentType), boolText(run.retry), fileName)
                      .arg(signature.size)
                      .arg(run.turnLimit)
                      .arg(boolText(fullScan))
                      .arg(seedTurns.size()));

    // A large rollout takes seconds to read: never on the main thread.
    const QString path = conversation.sessionFile;
    // Four turns more than the limit are requested: a limit of 10 asks the parser for 14.
    const int parseLimit = run.turnLimit + kParseMargin;
    // All captures are copies and `this` is not among them, so the parse touches no members from
    // the background and can finish after the object is gone. The scan mode and the seed matter to
    // Codex only.
    const auto parse = [path, parseLimit, codex, fullScan, seedTurns] {
        return codex ? ConversationReader::parseCodexTurns(path, parseLimit, fullScan,
                                                           seedTurns.isEmpty() ? std::nullopt : std::optional(seedTurns))
                     : ConversationReader::parseClaudeTurns(path, parseLimit);
    };
    const QList<TurnData> turns = co_await inBackground(parse);
    if (alive.expired())
        co_return;
    // Noted even when the parse yields no turns; `finishEmptyRun` uses it to tell a transcript
    // that was read from one that was skipped.
    run.pending.insert(sid, signature);
    if (turns.isEmpty()) {
        appendSyncLog(QStringLiteral("turn-parse empty sid=%1 agent=%2 retry=%3 file=%4")
                          .arg(sid, ConversationReader::AgentTypes::rawValue(conversation.agentType), boolText(run.retry), fileName));
        co_return;
    }
    const TurnData& newest = newestTurn(turns);
    appendSyncLog(QStringLiteral("turn-parse result sid=%1 turns=%2 latest=%3 active=%4 userLen=%5 assistantLen=%6 "
                                 "blocks=%7 tools=%8")
                      .arg(sid)
                      .arg(turns.size())
                      .arg(newest.turnNumber)
                      .arg(boolText(newest.isActive))
                      .arg(TextUtil::characterCount(newest.userMessage))
                      .arg(characters(newest.assistantPreview))
                      .arg(newest.blocks.size())
                      .arg(newest.tools.size()));
    // All parsed turns become rows, including those from the margin. The newest number goes along
    // because `buildRow` treats older turns more strictly.
    for (const TurnData& turn : turns)
        run.rows << buildRow(conversation, turn, newest.turnNumber, run);
}

QCoro::Task<> TurnsSync::upload(Run& run)
{
    const QList<ConversationTurnRow> deduped = TurnRows::dedupeTurnRows(run.rows);
    if (deduped.size() != run.rows.size())
        appendSyncLog(QStringLiteral("turn-dedup rows=%1->%2").arg(run.rows.size()).arg(deduped.size()));
    QStringList sessionIds;
    // A row without a command id leaves out that column; the rows of one request share their keys.
    std::array<QJsonArray, 2> bodies;
    for (const ConversationTurnRow& row : deduped) {
        if (!sessionIds.contains(row.sessionId))
            sessionIds << row.sessionId;
        // Rows with a command id go into the first body and the others into the second. Five rows
        // of which two have an id make two requests, of two and three rows; an empty body sends
        // none.
        bodies[row.sourceCommandId ? 0 : 1].append(row.toJson());
    }
    sessionIds.sort();
    const QString sessions = sessionIds.join(QLatin1Char(','));
    const QString summary = QStringLiteral("sessions=%1 rows=%2").arg(sessions).arg(deduped.size());
    appendSyncLog(QStringLiteral("turn-upsert start ") + summary);

    const QString table = QStringLiteral("conversation_turns");
    const std::weak_ptr<const bool> alive(m_alive);
    for (const QJsonArray& body : bodies) {
        if (body.isEmpty())
            continue;
        const std::optional<BackendResponse> response = co_await answered(
            m_client->upsert(table, body, kTurnsUpsert), alive, [&](const QString& why) {
                appendSyncLog(QStringLiteral("turn-upsert failed %1 error=%2").arg(summary, why));
                Log::console(lcBackend, "Vestibrook", QStringLiteral("Conversation turns sync failed: ") + why);
            });
        // Leaves before the commit. If the second request fails after the first went through, the
        // memory still learns nothing of this run, so its transcripts aren't recorded as synced
        // and a later run can send the rows again.
        if (!response)
            co_return;
    }
    appendSyncLog(QStringLiteral("turn-upsert ok ") + summary);
    const QStringList known = m_sessionRows.committedIds();
    // The work runs under the ledger's mutex, which isn't recursive: it must neither call the
    // ledger again nor wait for anything.
    m_ledger.withMemory([&](TurnSyncMemory& memory) {
        memory.commitUploadedRows(run.pending, deduped, QSet<QString>(known.cbegin(), known.cend()));
    });
    // Comes after the upsert, so the newest turns are in place before older leftovers above them
    // are removed, and a failed upsert deletes nothing.
    co_await deleteStaleTurns(deduped, run, summary);
}

QCoro::Task<> TurnsSync::deleteStaleTurns(QList<ConversationTurnRow> rows, Run& run, QString summary)
{
    const std::weak_ptr<const bool> alive(m_alive);
    QMap<QString, qint64> maxTurns;
    // The row's own number is the fallback for a session not yet in the map, so the first row sets
    // the start. Rows 7, 9 and 8 give 9, and the delete then covers turn 10 and up.
    for (const ConversationTurnRow& row : rows)
        maxTurns[row.sessionId] = std::max(maxTurns.value(row.sessionId, row.turnNumber), row.turnNumber);
    for (auto it = maxTurns.cbegin(); it != maxTurns.cend(); ++it) {
        const QString sid = it.key();
        const qint64 maxTurn = it.value();
        const bool due = m_ledger.withMemory(
            [&](const TurnSyncMemory& memory) { return memory.staleTurnsDue(sid, maxTurn, run.pending); });
        if (!due)
            continue;
        appendSyncLog(QStringLiteral("turn-delete-stale sid=%1 afterTurn=%2").arg(sid).arg(maxTurn));
        BackendQuery stale(QStringLiteral("conversation_turns"));
        // All three conditions are needed: without the user or session filter the delete would
        // reach turns of other sessions. The comparison is strict, so the newest turn itself
        // stays.
        stale.eq(QStringLiteral("user_id"), run.userId)
            .eq(QStringLiteral("session_id"), sid)
            .gt(QStringLiteral("turn_number"), QString::number(maxTurn));
        const BackendResponse response = co_await m_client->remove(stale);
        if (alive.expired())
            co_return;
        if (response.ok()) {
            // Only now: a maximum recorded before its delete went through would hide the stale
            // rows from every later run.
            m_ledger.withMemory([&](TurnSyncMemory& memory) { memory.recordTurnMax(sid, maxTurn, run.pending); });
            continue;
        }
        // Read the transcript again next time, so the delete is tried again.
        m_ledger.withMemory([&](TurnSyncMemory& memory) { memory.forgetSyncedSignature(sid); });
        appendSyncLog(QStringLiteral("turn-upsert failed %1 error=%2").arg(summary, response.error->description()));
        // The loop goes on after a failure, so one session's failed delete doesn't keep the others
        // from theirs.
        Log::console(lcBackend, "Vestibrook",
                     QStringLiteral("Conversation turns sync failed: ") + response.error->description());
    }
}

void TurnsSync::finishEmptyRun(const QList<ConversationInfo>& conversations, const Run& run,
                                           int maxTurns, bool useStoredTurnLimit)
{
    // Transcripts that were read but gave no turns are recorded here, because `upload`, which
    // commits the signatures otherwise, doesn't run without rows.
    if (!run.pending.isEmpty())
        m_ledger.withMemory([&](TurnSyncMemory& memory) { memory.recordSyncedSignatures(run.pending); });
    // Nothing was read and at least one session was skipped, so there is no empty parse to repeat.
    // A session skipped as "session-inflight" has its own retry from `deferRetry`. If even one
    // transcript was read, the run goes on below.
    if (run.skipped > 0 && run.pending.isEmpty()) {
        appendSyncLog(QStringLiteral("turn-sync skip unchanged conversations=") + sessionIdsOf(conversations));
        return;
    }
    QList<ConversationInfo> candidates;
    for (const ConversationInfo& conversation : conversations)
        if (transcriptSizeAllowsParse(conversation))
            candidates << conversation;
    // A retry never schedules another, which limits an empty transcript to one extra attempt per
    // run instead of a loop every half second.
    if (run.retry || candidates.isEmpty()) {
        appendSyncLog(QStringLiteral("turn-sync empty rows conversations=%1 scheduleRetry=false").arg(sessionIdsOf(conversations)));
        return;
    }
    appendSyncLog(QStringLiteral("turn-sync empty rows conversations=%1 scheduleRetry=true").arg(sessionIdsOf(candidates)));
    // One run per candidate, with the original limit arguments. The task is dropped on purpose: a
    // QCoro task starts at once and keeps running without its handle. Each candidate is copied,
    // since the list is gone when the delay ends.
    for (const ConversationInfo& candidate : std::as_const(candidates))
        m_delays.after(kEmptyRowsRetryDelay, [this, candidate, maxTurns, useStoredTurnLimit] {
            (void)sync({candidate}, true, maxTurns, useStoredTurnLimit);
        });
}

// ── Turn rows ────────────────────────────────────────────────────────────────────────────────

ConversationTurnRow TurnsSync::rawRow(const ConversationInfo& conversation, const TurnData& turn,
                                                 const QString& userId)
{
    // The session's state overrides the transcript: once it is idle or completed, a turn the
    // parser still calls active is stored as inactive.
    const bool finished = conversation.state == SessionState::idle || conversation.state == SessionState::completed;
    return {.userId = userId,
            .sessionId = conversation.sessionId,
            .turnNumber = turn.turnNumber,
            .timestamp = BackendRows::timestampText(turn.timestamp.value_or(m_clock.now())),
            .userMessage = turn.userMessage,
            .assistantPreview = turn.assistantPreview,
            .tools = turn.tools,
            .subAgents = TurnRows::encodeSubAgentsJSON(turn.subAgents),
            .ctxTokens = turn.ctxTokens,
            .outTokens = turn.outTokens,
            .modelName = ConversationReader::AgentTypes::rawValue(conversation.agentType),
            .isActive = !finished && turn.isActive,
            .turnDetail = turnDetailText(turn.blocks),
            .deviceId = m_deviceId,
            .sourceCommandId = m_host.takeDispatchedCommand(conversation.sessionId, turn.userMessage)};
}

ConversationTurnRow TurnsSync::buildRow(const ConversationInfo& conversation, const TurnData& turn,
                                                   qint64 latest, const Run& run)
{
    // The row is settled in steps: the transcript's version, then what earlier uploads preserve,
    // then the backend's copy, and for older turns the guard. `raw` stays untouched for the
    // comparison below. It is built once per turn because `rawRow` also takes the dispatched
    // command from the host.
    const ConversationTurnRow raw = rawRow(conversation, turn, run.userId);
    const QString key = raw.turnKey();
    const QString where = QStringLiteral("sid=%1 turn=%2").arg(raw.sessionId).arg(raw.turnNumber);
    const auto uploaded = [&] {
        return m_ledger.withMemory([&](const TurnSyncMemory& memory) { return memory.uploadedRow(key); });
    };

    ConversationTurnRow row = TurnRows::preserveUploadedTurnRow(raw, uploaded());
    // The seed is filled only for large Codex transcripts without earlier uploads, so other rows
    // pass this step unchanged.
    if (const auto found = run.seed.constFind(key); found != run.seed.cend()) {
        if (const auto remote = TurnRows::restoreTurnRowFromSnapshot(*found, row)) {
            const ConversationTurnRow merged = TurnRows::mergeTurnRows(row, *remote);
            // Decides only about the log line; the merged row is used in either case.
            if (merged.assistantPreview != row.assistantPreview || merged.turnDetail != row.turnDetail
                || merged.tools != row.tools)
                appendSyncLog(QStringLiteral("turn-row remote-preserve %1 rawAssistantLen=%2 assistantLen=%3")
                                  .arg(where)
                                  .arg(characters(row.assistantPreview))
                                  .arg(characters(merged.assistantPreview)));
            row = merged;
        }
    }
    if (row.assistantPreview != raw.assistantPreview || row.turnDetail != raw.turnDetail)
        appendSyncLog(QStringLiteral("turn-row preserve %1 rawAssistantLen=%2 assistantLen=%3")
                          .arg(where)
                          .arg(characters(raw.assistantPreview))
                          .arg(characters(row.assistantPreview)));
    // The newest turn may still be growing, so it bypasses the guard. With 12 as the latest, turn
    // 12 is returned here and turn 11 goes on.
    if (row.turnNumber >= latest)
        return row;

    // Compares an older turn with two baselines, the uploaded row and the backend's seed. Two of
    // its outcomes are logged, but the guard's row is returned for all of them.
    const TurnRows::OlderTurnGuard guarded =
        TurnRows::guardOlderTurn(row, uploaded(), TurnRows::restoreTurnRowFromSeed(run.seed, key, row));
    using Outcome = TurnRows::OlderTurnGuard::Outcome;
    if (guarded.outcome == Outcome::divergentPin)
        appendSyncLog(QStringLiteral("turn-row older-guard divergent-pin %1 source=%2 persistedLen=%3 currentLen=%4")
                          .arg(where, guarded.baselineSource)
                          .arg(guarded.persistedLength)
                          .arg(guarded.currentLength));
    else if (guarded.outcome == Outcome::timestampPin)
        appendSyncLog(QStringLiteral("turn-row older-guard timestamp-pin %1 rawTs=%2 pinnedTs=%3 rawActive=%4")
                          .arg(where, timestampForLog(row.timestamp), timestampForLog(guarded.row.timestamp),
                               boolText(row.isActive)));
    return guarded.row;
}

// ── The backend's own copy ───────────────────────────────────────────────────────────────────

QCoro::Task<QList<ExistingConversationTurnSnapshot>> TurnsSync::fetchRemoteSeed(QString sessionId,
                                                                                          QString userId, int limit)
{
    if (!m_client || userId.isEmpty() || sessionId.isEmpty() || limit < 1)
        co_return {};
    BackendQuery query(QStringLiteral("conversation_turns"));
    // `false` asks for descending order, so the limit keeps the newest turns and the first
    // snapshot is the latest. With a limit of 3 and turns 1 to 8, that gives 8, 7 and 6.
    query.select(ExistingConversationTurnSnapshot::columns)
        .eq(QStringLiteral("user_id"), userId)
        .eq(QStringLiteral("session_id"), sessionId)
        .order(QStringLiteral("turn_number"), false)
        .limit(limit);
    const BackendResponse response = co_await m_client->select(query);
    // A failure looks to the caller like a session without rows, and `syncOne` then falls back to
    // the full scan. After the request only parameters and locals are used, so the check of
    // `m_alive` can be left to the caller.
    const auto failed = [&](const QString& error) {
        appendSyncLog(QStringLiteral("turn-seed remote failed sid=%1 error=%2").arg(sessionId, error));
        return QList<ExistingConversationTurnSnapshot>();
    };
    if (const std::optional<QString> problem = response.rowsProblem())
        co_return failed(*problem);
    QList<ExistingConversationTurnSnapshot> snapshots;
    for (const QJsonValue& value : response.value.toArray()) {
        auto snapshot = ExistingConversationTurnSnapshot::fromJson(value.toObject());
        // One unreadable row discards the whole seed rather than leaving a gap in it. The type is
        // checked too, because a value that isn't an object turns into an empty one.
        if (!value.isObject() || !snapshot)
            co_return failed(QStringLiteral("a row could not be read"));
        snapshots << *snapshot;
    }
    if (!snapshots.isEmpty())
        appendSyncLog(QStringLiteral("turn-seed remote sid=%1 rows=%2 latest=%3")
                          .arg(sessionId)
                          .arg(snapshots.size())
                          .arg(snapshots.first().turnNumber));
    co_return snapshots;
}

// ── Turn-parse guard ─────────────────────────────────────────────────────────────────────────

std::optional<QString> TurnsSync::beginParse(const QString& sessionId, const TranscriptSignature& signature,
                                                        const QString& parseSignature, ParseClaims& claims)
{
    if (std::optional<QString> skip = m_ledger.claimParse(sessionId, signature, parseSignature))
        return skip;
    // Noted only once the ledger has granted the claim. Noting a refused one would make this run
    // release a session that another run is still reading.
    claims.signatures << parseSignature;
    claims.sessionIds << sessionId;
    return std::nullopt;
}

void TurnsSync::releaseParses(const ParseClaims& claims)
{
    if (claims.signatures.isEmpty() && claims.sessionIds.isEmpty())
        return;
    m_ledger.releaseParses(claims.signatures, claims.sessionIds);
}

QCoro::Task<> TurnsSync::waitForParse(QString sessionId)
{
    const QDeadlineTimer deadline(m_parseWaitTimeout);
    const std::weak_ptr<const bool> alive(m_alive);
    bool waited = false;
    for (;;) {
        // Checked before the deadline, so a parse that ended during the last sleep counts as done
        // and not as a timeout.
        if (!m_ledger.isParsing(sessionId)) {
            if (waited)
                appendSyncLog(QStringLiteral("turn-parse wait done sid=") + sessionId);
            co_return;
        }
        if (!waited) {
            appendSyncLog(QStringLiteral("turn-parse wait inflight sid=") + sessionId);
            waited = true;
        }
        // A timeout isn't an error: the caller goes on to `beginParse`, which skips the session if
        // it is still claimed.
        if (deadline.hasExpired()) {
            appendSyncLog(QStringLiteral("turn-parse wait timeout sid=") + sessionId);
            co_return;
        }
        // Suspends the run without holding the lock or the thread.
        co_await QCoro::sleepFor(kWaitPoll);
        if (alive.expired())
            co_return;
    }
}

void TurnsSync::deferRetry(const ConversationInfo& conversation)
{
    const QString sid = conversation.sessionId;
    // The mark is set before the delay starts and stays until the retry has ended. Later skips in
    // that time, even one met by the retry itself, add no second retry.
    if (!m_ledger.claimDeferredRetry(sid))
        return;
    appendSyncLog(QStringLiteral("turn-parse defer retry sid=") + sid);
    m_delays.after(kDeferredRetryDelay, [this, conversation, sid] {
        // The lambda captures nothing and gets its data as parameters, which are copied into the
        // coroutine's frame. Captures would belong to the closure, which is gone once the call
        // returns, while the coroutine is still suspended.
        [](TurnsSync* self, ConversationInfo retried, QString id) -> QCoro::Task<> {
            const std::weak_ptr<const bool> alive(self->m_alive);
            const QList<ConversationInfo> conversations{retried};
            co_await self->sync(conversations, true, 0, true);
            // If the object is gone, so is its ledger, and there is no mark left to clear.
            if (!alive.expired())
                self->m_ledger.endDeferredRetry(id);
        }(this, conversation, sid);
    });
}
