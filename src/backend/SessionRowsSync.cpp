/*
 * Turns the conversations found on this machine into `sessions` and `sub_agents` rows and writes
 * them to the backend, for one session at once or for the whole list in a pass. A row is built,
 * claimed in the shared SessionRowMirror, upserted, and then committed there or released if the
 * write failed. The row that a commit replaces decides which live status and done push follow.
 * Finished sessions have their turns written between upsert and commit. The methods are coroutines
 * that can outlive their object, so they test a weak alive handle after an await before using
 * members again. The rest closes orphaned, replaced or remotely finished sessions and drops the
 * records of ended ones.
 */
#include "backend/SessionRowsSync.h"

#include "backend/AccountLink.h"
#include "backend/BackendClient.h"
#include "backend/BackendMirror.h"
#include "backend/MirrorOrders.h"
#include "backend/BackendRows.h"
#include "backend/DonePushNotifier.h"
#include "backend/LiveActivityPublisher.h"
#include "backend/LiveStatusLedger.h"
#include "backend/LiveStatusSync.h"
#include "backend/MirrorHost.h"
#include "backend/MirrorLog.h"
#include "backend/PermissionPublisher.h"
#include "backend/PermissionRows.h"
#include "backend/SessionRowMirror.h"
#include "backend/TurnsSync.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "shared/SessionIds.h"
#include "terminal/SessionFiles.h"
#include "transcripts/ProjectIdentity.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;

namespace {

using MirrorSupport::isFinishedState;
using MirrorSupport::log;
using SessionIds::logId;

// A permission resolved at 12:00:00 still suppresses a permission row at 12:00:08, but no longer
// at 12:00:11.
constexpr qint64 kResolvedPermissionSeconds = 10;
/// How long an ended session's records outlast its last change: the live activity and the
/// screen scan may still show it that long.
constexpr qint64 kEndedSessionKeptSeconds = 600;
const BackendClient::Upsert kSessionsUpsert{.onConflict = SessionRow::conflictKey};

bool isFinished(const SessionRow& row)
{
    return isFinishedState(row.state);
}

void logFailure(const QString& step, const QString& why)
{
    Log::console(lcBackend, "Vestibrook", step + why);
}


// Text of spaces alone counts as absent, so a caller can fall back to another source. Other text
// comes back trimmed.
std::optional<QString> nonBlank(const std::optional<QString>& text)
{
    const QString trimmed = text.value_or(QString()).trimmed();
    return trimmed.isEmpty() ? std::nullopt : std::optional(trimmed);
}


// Claude sub-agents come ready-made with their parent conversation, while a Codex child is a
// conversation of its own. The Codex rows follow the Claude ones, and this order matters to
// syncSubAgents, where the later of two rows with the same key wins.
QList<SubAgentRow> subAgentRows(const QList<ConversationInfo>& conversations)
{
    QList<SubAgentRow> rows;
    for (const ConversationInfo& conversation : conversations) {
        for (const auto& subAgent : conversation.claudeSubAgents)
            rows << BackendRows::makeClaudeSubAgentRow(conversation.sessionId, subAgent);
    }
    for (const ConversationInfo& conversation : conversations) {
        if (conversation.agentType != AgentType::codex)
            continue;
        // The parent's id comes from the child's session file. A Codex conversation without one is
        // a top-level session and gets no sub-agent row.
        const auto meta = ConversationReader::parseCodexSessionMeta(conversation.sessionFile);
        if (meta.parentSessionId)
            rows << BackendRows::makeSubAgentRow(conversation, meta);
    }
    return rows;
}


}  // namespace

SessionRowsSync::SessionRowsSync(const MirrorParts& parts, SessionRowMirror& rows, Writers writers,
                                 const std::shared_ptr<MirrorHost>& appHost, Host& host)
    : m_client(parts.client),
      m_deviceId(parts.deviceId),
      m_clock(parts.clock),
      m_account(parts.account),
      m_rows(rows),
      m_writers(writers),
      m_appHost(appHost),
      m_host(host)
{
}

SessionRowsSync::~SessionRowsSync() = default;

// ── Entry points ─────────────────────────────────────────────────────────────────────────────

QCoro::Task<> SessionRowsSync::syncNow(ConversationInfo conversation)
{
    // Asked before the row is built, because the row carries the account's id.
    const auto userId = m_account.writableAccount();
    if (!userId)
        co_return;
    // Must come before the permission test and buildRow, since both go by the state this may
    // change to completed.
    conversation = applyInlineRemotePromptCompletion(std::move(conversation));
    // The conversation may have been read before the permission was answered. Writing it now would
    // bring back a prompt that is already resolved.
    if (conversation.state == SessionState::permission && isRecentlyResolvedPermission(conversation.sessionId)) {
        Log::console(lcBackend, "Vestibrook",
                     QStringLiteral("session-immediate skipped stale permission sid=") + logId(conversation.sessionId));
        co_return;
    }
    const SessionRow row = buildRow(conversation, *userId, std::nullopt);
    // A successful claim has to be followed by a release or a commit. Until then begin() refuses
    // the same content as being on its way.
    if (!m_rows.begin(row))
        co_return;

    // The weak handle lives in the coroutine frame, so it can still be tested once this object is
    // gone. Members must not be read after an await until it has been tested.
    const std::weak_ptr<const bool> alive(m_alive);
    // Arguments are named first: a temporary inside a co_await expression is not safe with GCC 12.
    const QJsonObject payload = row.toJson();
    const std::optional<BackendResponse> response = co_await answered(
        m_client->upsert(QStringLiteral("sessions"), payload, kSessionsUpsert), alive, [&](const QString& why) {
            // Gives the claim back so that a later call can send the same content again.
            m_rows.release({row});
            logFailure(QStringLiteral("Immediate session sync failed: "), why);
        });
    if (!response)
        co_return;
    // The phone reads a finished session's last answer from its turns: they go before the commit.
    if (isFinished(row)) {
        const QList<ConversationInfo> finished{conversation};
        co_await m_writers.turns.sync(finished, true, 0, true);
        if (alive.expired())
            co_return;
    }
    // commit() returns one entry for each row passed in, so constFirst() below has an entry to
    // read.
    const QList<SessionUploadCommit> decided = commit({row});
    // A finished row sends its status even when the session had no committed row before, a case in
    // which shouldPushLiveStatus is false.
    if (decided.constFirst().shouldPushLiveStatus || isFinished(row))
        co_await enqueueLiveStatusForRow(row);
    if (!alive.expired())
        co_await m_writers.donePushes.pushDecided(decided);
}

QCoro::Task<> SessionRowsSync::syncAll(QList<ConversationInfo> conversations)
{
    // The client is tested first, so a call without one does not use up the upload slot. A call
    // that gets the slot but finds no writable account has used it.
    if (!m_client || !m_rows.claimUploadSlot(m_clock.now()))
        co_return;
    const auto userId = m_account.writableAccount();
    if (!userId)
        co_return;

    // Counted over the whole list before the loop below changes states, and handed to the parent's
    // row by session id.
    const QHash<QString, CodexSubagentCounts> codexChildren = MirrorOrders::codexSubagentCountsByParent(conversations);
    QList<SessionRow> rows;
    QHash<QString, ConversationInfo> byId;
    for (ConversationInfo& conversation : conversations) {
        // The list itself is changed, so the ended ids, the project sync and the sub-agent pass
        // below see the completed state too.
        conversation = applyInlineRemotePromptCompletion(std::move(conversation));
        byId.insert(conversation.sessionId, conversation);
        const auto children = codexChildren.constFind(conversation.sessionId);
        SessionRow row = buildRow(conversation, *userId,
                                        children == codexChildren.cend() ? std::nullopt : std::optional(*children));
        // Rows whose content is committed or on its way drop out here. The conversation stays in
        // the list, as the clean-ups need every listed id, not just the changed ones.
        if (m_rows.begin(row))
            rows.append(std::move(row));
    }
    // Read before this pass commits anything: 0 means that no row was committed when the pass
    // began, which the steps below treat as the first pass.
    const qsizetype committedCount = m_rows.committedCount();
    const std::weak_ptr<const bool> alive(m_alive);
    QSet<QString> localIds;
    QSet<QString> endedIds;
    for (const ConversationInfo& conversation : std::as_const(conversations)) {
        localIds.insert(conversation.sessionId);
        if (conversation.state == SessionState::idle || conversation.state == SessionState::completed)
            endedIds.insert(conversation.sessionId);
    }
    forgetEndedSessions(localIds);
    // With nothing to upload the clean-ups still run. An unchanged list is the usual case, and
    // orphans are found by counting passes, so leaving here at once would stop that count.
    if (rows.isEmpty()) {
        co_await markOrphansIdle(localIds);
        if (alive.expired())
            co_return;
        co_await m_writers.permissionRows.consumeResolvedSessionPermissionRows(endedIds);
        if (!alive.expired() && committedCount != 0)
            co_await m_writers.liveActivity.pushActive(false);
        co_return;
    }

    QJsonArray payload;
    for (const SessionRow& row : std::as_const(rows))
        payload.append(row.toJson());
    const std::optional<BackendResponse> response = co_await answered(
        m_client->upsert(QStringLiteral("sessions"), payload, kSessionsUpsert), alive, [&](const QString& why) {
            // The batch is one request, so a failure gives back the claims of all its rows.
            m_rows.release(rows);
            logFailure(QStringLiteral("Session sync failed: "), why);
        });
    if (!response)
        co_return;
    co_await m_host.syncDeviceProjects(conversations);
    if (alive.expired())
        co_return;
    // The turns go out before commit() for the same reason as in syncNow: a finished row's last
    // answer is read from them.
    co_await syncTurnsOfFinishedRows(rows, byId);
    if (alive.expired())
        co_return;
    // The first pass after a start writes every finished session's live status: nothing told
    // the phone about them in this run yet.
    const QList<SessionUploadCommit> commits = commit(rows);
    bool wroteLiveStatus = false;
    for (const SessionUploadCommit& commit : commits) {
        // With no committed rows at the start, a completed session goes out although it has no
        // previous row. With 4 committed rows, a completed session new to the mirror is skipped,
        // since shouldPushLiveStatus needs a previous row.
        if (!isFinished(commit.row) || !(commit.shouldPushLiveStatus || committedCount == 0))
            continue;
        LiveStatusUpdate finished{.sessionId = commit.row.sessionId,
                                  .state = commit.row.state,
                                  .inputTokens = commit.row.inputTokens,
                                  .outputTokens = commit.row.outputTokens,
                                  .force = true};
        co_await m_writers.liveStatus.enqueue(std::move(finished));
        if (alive.expired())
            co_return;
        wroteLiveStatus = true;
    }
    co_await syncSubAgents(conversations);
    if (alive.expired())
        co_return;
    co_await m_writers.donePushes.pushDecided(commits);
    if (alive.expired())
        co_return;
    co_await m_writers.turns.syncRecentIfDue(conversations);
    if (alive.expired())
        co_return;
    // Comes after the commit, so the orphan count works on the rows this pass has just stored.
    // Sessions in localIds are not counted as missed.
    co_await markOrphansIdle(localIds);
    if (alive.expired())
        co_return;
    co_await m_writers.permissionRows.consumeResolvedSessionPermissionRows(endedIds);
    // Each live-status write above recomputed the live activity already.
    if (!alive.expired() && committedCount != 0 && !wroteLiveStatus)
        co_await m_writers.liveActivity.pushActive(false);
}

// Takes its arguments by value: the coroutine keeps its own copies while suspended, and byId is
// used up as rows are matched.
QCoro::Task<> SessionRowsSync::syncTurnsOfFinishedRows(QList<SessionRow> rows, QHash<QString, ConversationInfo> byId)
{
    QList<ConversationInfo> finished;
    for (const SessionRow& row : std::as_const(rows)) {
        const auto conversation = byId.constFind(row.sessionId);
        if (isFinished(row) && conversation != byId.cend()) {
            finished << *conversation;
            // Removing the match means that a session id occurring twice among the rows has its
            // turns sent once.
            byId.erase(conversation);
        }
    }
    if (!finished.isEmpty())
        co_await m_writers.turns.syncEach(finished, true, 0, true);
}

// ── Row building ─────────────────────────────────────────────────────────────────────────────

ConversationInfo SessionRowsSync::applyInlineRemotePromptCompletion(ConversationInfo conversation)
{
    const QDateTime current = m_clock.now();
    // This call can also end the record of the finished prompt, namely when the user has written
    // since. It is therefore more than a query, and a repeated call may answer differently.
    if (!m_rows.readsInlinePromptCompleted(conversation.sessionId, conversation.lastUserMessageTime, current))
        return conversation;
    // The finished prompt alone is not enough; the transcript must show a non-empty answer as its
    // last word. If the last entry is still the user's, or the session is compacting or waiting
    // for a permission, the state stays as it was read.
    const bool answered = conversation.state != SessionState::compacting
                          && conversation.state != SessionState::permission && !conversation.lastEntryIsUser
                          && conversation.lastAssistantMessage && !conversation.lastAssistantMessage->isEmpty();
    return answered ? completedCopy(std::move(conversation), current) : conversation;
}

// Sets all the fields that mark a finished turn together, so that the row built from the copy does
// not read completed while still counting running sub-agents.
ConversationInfo SessionRowsSync::completedCopy(ConversationInfo conversation, const QDateTime& now)
{
    conversation.state = SessionState::completed;
    conversation.runningSubagentCount = 0;
    // An aborted turn stays aborted: it finished without an answer to announce.
    if (conversation.lastMsgType != QLatin1String("cancelled"))
        conversation.lastMsgType = QStringLiteral("done");
    conversation.lastEntryIsUser = false;
    conversation.completedAt = now;
    conversation.isProgrammaticallySpawned = false;
    return conversation;
}

SessionRow SessionRowsSync::buildRow(const ConversationInfo& conversation, const QString& userId,
                                            const std::optional<CodexSubagentCounts>& codexChildren)
{
    SessionRow row = BackendRows::makeSessionRow(conversation, userId, m_deviceId, codexChildren, m_clock.now());
    const bool questionPending = m_appHost->isSessionQuestionPending(conversation.sessionId);
    // A pending question replaces a working state, but not a finished one, nor "permission", which
    // is itself a wait for the user.
    if (questionPending && !isFinished(row) && row.state != QLatin1String("permission"))
        row.state = QStringLiteral("question");
    // Goes by the conversation's state, not by row.state, which the line above may have changed to
    // "question".
    carryForwardLastMessages(conversation.state, row);
    return row;
}

void SessionRowsSync::carryForwardLastMessages(SessionState state, SessionRow& row) const
{
    // Working sessions are left alone: a missing message there may simply mean that the new turn
    // has none yet, and an old one would be taken for its text.
    if (state != SessionState::idle && state != SessionState::completed)
        return;
    const std::optional<SessionRow> committed = m_rows.committed(row.sessionId);
    if (!committed)
        return;
    if (!row.lastUserMessage)
        row.lastUserMessage = committed->lastUserMessage;
    // The old answer is kept for idle sessions but not for completed ones, where it could pass for
    // the answer of the turn that has just ended. The user's message is carried over in both
    // cases.
    if (state == SessionState::idle && !row.lastAssistantMessage)
        row.lastAssistantMessage = committed->lastAssistantMessage;
}

// ── Ended sessions ───────────────────────────────────────────────────────────────────────────

void SessionRowsSync::forgetEndedSessions(const QSet<QString>& listedIds)
{
    // At 12:10:00 the cut-off is 12:00:00: a finished status from 11:59:59 may go, one from
    // exactly 12:00:00 stays for now.
    const QDateTime cutOff = m_clock.now().addSecs(-kEndedSessionKeptSeconds);
    // A session the model still lists is written again by the next pass, so its row stays the
    // one that pass compares with; one it dropped is over once every record of it is final.
    const auto isOver = [&](const QString& sessionId) {
        if (listedIds.contains(sessionId) || !m_rows.isSettled(sessionId, cutOff))
            return false;
        const LiveStatusLedger::Record* status = m_writers.liveStatus.ledger().last(sessionId);
        // A session without a live status has nothing left to wait for there, so its settled rows
        // decide alone.
        return !status || (isFinishedState(status->state) && status->time < cutOff);
    };
    QSet<QString> over;
    // Both sources are needed: a session may have a live status but no committed row, or a
    // committed row but no status.
    QSet<QString> candidates = m_writers.liveStatus.ledger().sessionIds();
    for (const QString& sessionId : m_rows.committedIds())
        candidates.insert(sessionId);
    for (const QString& sessionId : std::as_const(candidates))
        if (isOver(sessionId))
            over.insert(sessionId);
    // The four records are dropped in the same step, without an await between them, so no other
    // main-thread work sees a session that is half forgotten.
    for (const QString& sessionId : std::as_const(over)) {
        m_rows.forget(sessionId);
        m_writers.donePushes.forget(sessionId);
        m_writers.liveStatus.forget(sessionId);
        m_writers.liveActivity.forget(sessionId);
    }
}

QSet<QString> SessionRowsSync::rememberedSessionIds() const
{
    QSet<QString> ids = m_writers.liveStatus.ledger().sessionIds();
    return ids.unite(m_rows.sessionIds())
        .unite(m_writers.donePushes.sessionIds())
        .unite(m_writers.liveActivity.sessionIds());
}

bool SessionRowsSync::isRecentlyResolvedPermission(const QString& sessionId) const
{
    // The cut-off moves with the clock, so the suppression ends by itself and nothing has to be
    // cleared.
    const QDateTime since = m_clock.now().addSecs(-kResolvedPermissionSeconds);
    return m_writers.permissions.isResolvedSince(sessionId, since);
}

QList<SessionUploadCommit> SessionRowsSync::commit(const QList<SessionRow>& rows)
{
    QList<SessionUploadCommit> commits;
    commits.reserve(rows.size());
    for (const SessionRow& row : rows) {
        // Storing the row and fetching its predecessor is one call. decide() needs that
        // predecessor, because once the new row is stored the change between the two can no longer
        // be seen.
        const std::optional<SessionRow> previous = m_rows.commit(row);
        const bool pushDone = m_writers.donePushes.decide(row, previous);
        // A Codex child session's parent speaks for it.
        commits.append(
            {.row = row, .shouldPushDone = pushDone, .shouldPushLiveStatus = previous.has_value() && !row.replacedBy});
    }
    return commits;
}

// For a finished row the tool is cleared and the write forced. A working row keeps its last tool
// and is followed by a refresh of the live activity.
QCoro::Task<> SessionRowsSync::enqueueLiveStatusForRow(SessionRow row)
{
    const bool finished = isFinished(row);
    LiveStatusUpdate update{.sessionId = row.sessionId,
                            .state = row.state,
                            .tool = finished ? std::nullopt : row.lastToolUse,
                            .inputTokens = row.inputTokens,
                            .outputTokens = row.outputTokens,
                            .force = finished};
    const std::weak_ptr<const bool> alive(m_alive);
    co_await m_writers.liveStatus.enqueue(std::move(update));
    if (!alive.expired() && !finished)
        co_await m_writers.liveActivity.pushActive(false);
}

QCoro::Task<> SessionRowsSync::markReplaced(QString oldSessionId, QString newSessionId)
{
    const std::optional<QString> userId = m_account.userId();
    if (!m_client || !userId)
        co_return;
    BackendQuery row(QStringLiteral("sessions"));
    row.eq(QStringLiteral("user_id"), *userId).eq(QStringLiteral("session_id"), oldSessionId);
    // Both values go in one update, so the old session is not seen as replaced while it still
    // reads as working.
    const QJsonObject values{{QStringLiteral("replaced_by"), newSessionId},
                             {QStringLiteral("state"), QStringLiteral("completed")}};
    const BackendResponse answer = co_await m_client->update(row, values);
    if (answer.error) {
        Log::console(lcBackend, "Vestibrook", QStringLiteral("Failed to update replaced_by: ") + answer.error->description());
        co_return;
    }
    Log::console(lcBackend, "Vestibrook",
                 QStringLiteral("Marked session %1 replaced by %2").arg(oldSessionId, newSessionId));
}

// ── Clean-ups ─────────────────────────────────────────────────────────────────────────────────

QCoro::Task<BackendResponse> SessionRowsSync::updateState(QString userId, QString sessionId, QString state)
{
    BackendQuery row(QStringLiteral("sessions"));
    row.eq(QStringLiteral("user_id"), userId).eq(QStringLiteral("session_id"), sessionId);
    const QJsonObject values{{QStringLiteral("state"), state},
                             {QStringLiteral("updated_at"), BackendRows::timestampText(m_clock.now())}};
    co_return co_await m_client->update(row, values);
}

QCoro::Task<> SessionRowsSync::enqueueCleanupLiveStatus(QString sessionId, QString state)
{
    // Carries no tool or token counts, since the clean-ups know just the id and the final state.
    LiveStatusUpdate update{.sessionId = sessionId, .state = state, .force = true};
    co_await m_writers.liveStatus.enqueue(std::move(update));
}

QCoro::Task<> SessionRowsSync::markNoMatchDone(QString sessionId, bool liveStatus)
{
    // A missing account and an empty id are treated alike, so the update is not sent with an empty
    // user_id filter.
    const QString userId = m_account.userId().value_or(QString());
    if (!m_client || userId.isEmpty())
        co_return;
    const std::weak_ptr<const bool> alive(m_alive);
    const std::optional<BackendResponse> answer = co_await answered(
        updateState(userId, sessionId, QStringLiteral("completed")), alive, [&](const QString& why) {
            log(QStringLiteral("no-match-done failed sid=%1 err=%2").arg(logId(sessionId), why));
        });
    if (!answer)
        co_return;
    // Runs after a successful update. Dropping the committed row lets begin() accept the session
    // again if it returns with the same content, which would otherwise be refused as already
    // committed.
    m_rows.forgetCommitted(sessionId);
    m_writers.donePushes.forget(sessionId);
    if (liveStatus)
        co_await enqueueCleanupLiveStatus(sessionId, QStringLiteral("completed"));
    log(QStringLiteral("no-match-done sid=") + logId(sessionId));
}

QCoro::Task<> SessionRowsSync::markOrphansIdle(QSet<QString> localSessionIds)
{
    if (!m_client)
        co_return;
    // Taking a row restarts its count. If the update below fails, the row stays committed and
    // comes back after three more missed passes: missed in passes 1 to 3 and failed, it is tried
    // again in pass 6.
    const QList<SessionRow> orphans = m_rows.takeOrphans(localSessionIds);
    const std::weak_ptr<const bool> alive(m_alive);
    for (const SessionRow& orphan : std::as_const(orphans)) {
        // The account the row was written for, whoever is paired now.
        const BackendResponse answer = co_await updateState(orphan.userId, orphan.sessionId, QStringLiteral("idle"));
        if (alive.expired())
            co_return;
        const QString shortId = logId(orphan.sessionId);
        if (answer.error) {
            log(QStringLiteral("orphan-idle failed sid=%1 err=%2").arg(shortId, answer.error->description()));
            // One failed row does not hold up the others. Its committed row must stay, because
            // takeOrphans finds it through that.
            continue;
        }
        m_rows.forgetCommitted(orphan.sessionId);
        co_await enqueueCleanupLiveStatus(orphan.sessionId, QStringLiteral("idle"));
        if (alive.expired())
            co_return;
        log(QStringLiteral("orphan-idle sid=") + shortId);
    }
}

// ── Remote prompts ────────────────────────────────────────────────────────────────────────────

QCoro::Task<> SessionRowsSync::markInlineRemotePromptCompleted(QString sessionId, std::optional<QString> projectPath,
                                                                std::optional<ConversationInfo> conversation)
{
    const QDateTime at = m_clock.now();
    // Noted before the first await, so that a pass running while this coroutine is suspended
    // already reads the session as completed.
    m_rows.noteInlinePromptCompleted(sessionId, at);
    const std::optional<ConversationInfo> completed =
        conversation ? std::optional(completedCopy(*conversation, at)) : std::nullopt;
    // The conversation's own folder comes first. The caller's path is used when there is no
    // conversation or its folder is blank.
    std::optional<QString> folder = completed ? nonBlank(completed->projectPath) : std::nullopt;
    if (!folder)
        folder = nonBlank(projectPath);
    const std::weak_ptr<const bool> alive(m_alive);
    if (completed) {
        const QList<ConversationInfo> turns{*completed};
        // The completed copy's turns go before its row, so the answer is on its way by the time
        // the session reads completed.
        co_await m_writers.turns.sync(turns, false, 0, true);
        if (!alive.expired())
            co_await syncNow(*completed);
    } else {
        // Passes false because the live status is queued just below, unforced and whether or not
        // the row update succeeded.
        co_await markNoMatchDone(sessionId, false);
        if (!alive.expired()) {
            LiveStatusUpdate done{.sessionId = sessionId, .state = QStringLiteral("completed")};
            co_await m_writers.liveStatus.enqueue(std::move(done));
        }
    }
    // Posted to the main queue instead of called here, so the host is told outside this coroutine.
    // The object may be gone before the post runs, so the handle is tested again inside, ahead of
    // the use of `this`.
    if (!alive.expired())
        MainQueue::post([this, alive, sessionId, folder] {
            if (!alive.expired())
                m_appHost->remotePromptCompleted(sessionId, folder);
        });
}

QCoro::Task<> SessionRowsSync::persistProjectPath(QString sessionId, std::optional<QString> path,
                                                  std::optional<QString> agentType)
{
    if (!m_client)
        co_return;
    const std::optional<QString> folder = SessionFiles::sanitizedSessionProjectPath(path, agentType, false);
    const std::optional<QString> userId = m_account.userId();
    // The folder must exist on this machine, since the branch and worktree are read from it below.
    if (!folder || !QFileInfo::exists(*folder) || !userId || userId->isEmpty())
        co_return;
    const std::optional<SessionRow> uploaded = m_rows.committed(sessionId);
    // The stored path is cleaned before comparing, so "/work/app/" and "/work/app" count as the
    // same folder and cause no write.
    if (uploaded && uploaded->projectPath && QDir::cleanPath(*uploaded->projectPath) == *folder)
        co_return;
    const ConversationReader::GitInfo git = ConversationReader::gitBranchInfo(*folder);
    QJsonObject patch{{QStringLiteral("project_name"), ConversationReader::projectDisplayName(folder)},
                      {QStringLiteral("project_path"), *folder},
                      {QStringLiteral("is_worktree"), git.isWorktree},
                      {QStringLiteral("updated_at"), m_clock.now().toUTC().toString(Qt::ISODate)}};
    // Branch and worktree names are sent when known. Left out of the patch, those columns keep
    // their stored values.
    if (git.branchName)
        patch.insert(QStringLiteral("branch_name"), *git.branchName);
    if (git.worktreeName)
        patch.insert(QStringLiteral("worktree_name"), *git.worktreeName);
    BackendQuery filters(QStringLiteral("sessions"));
    filters.eq(QStringLiteral("user_id"), *userId).eq(QStringLiteral("session_id"), sessionId);
    // What follows this await uses local values alone, which is why there is no alive test. Code
    // added below that reads a member would need one.
    const BackendResponse answer = co_await m_client->update(filters, patch);
    const QString what = QStringLiteral(" session project path sid=") + sessionId + QStringLiteral(" path=") + *folder;
    if (answer.ok())
        BackendMirror::realtimeLog(QStringLiteral("persisted") + what);
    else
        BackendMirror::realtimeLog(QStringLiteral("failed to persist") + what + QStringLiteral(" error=") + answer.error->description());
}

// ── Sub-agents ────────────────────────────────────────────────────────────────────────────────

QCoro::Task<> SessionRowsSync::syncSubAgents(QList<ConversationInfo> conversations)
{
    if (!m_client)
        co_return;
    // The plan also holds sub-agents last written running that are no longer listed, now as
    // completed with this time. An empty list of conversations can therefore still produce rows.
    const SessionRowMirror::SubAgentPass pass =
        m_rows.planSubAgentPass(subAgentRows(conversations), BackendRows::timestampText(m_clock.now()));
    const QList<SubAgentRow>& rows = pass.rows;
    if (rows.isEmpty())
        co_return;

    const std::weak_ptr<const bool> alive(m_alive);
    // The description is part of the key: a renamed sub-agent's row takes its new name first, so
    // that the upsert below updates it rather than adding a second row.
    for (const auto& [row, oldDescription] : pass.renames) {
        BackendQuery stored(QStringLiteral("sub_agents"));
        // All three filters are needed: without the old description the update would rename the
        // parent's other sub-agents of that type too.
        stored.eq(QStringLiteral("parent_session_id"), row.parentSessionId)
            .eq(QStringLiteral("agent_type"), row.agentType.value_or(QString()))
            .eq(QStringLiteral("description"), oldDescription);
        const QJsonObject values{{QStringLiteral("description"), row.description.value_or(QString())}};
        const BackendResponse renamed = co_await m_client->update(stored, values);
        if (alive.expired())
            co_return;
        // A failed rename is logged and the pass goes on; the upsert still writes the row under
        // its new description.
        if (renamed.error)
            logFailure(QStringLiteral("Sub-agent sync failed: "), renamed.error->description());
    }
    // One request cannot write a key twice: of rows sharing one, the last listed is written.
    QHash<QString, qsizetype> slotByKey;
    QJsonArray payload;
    for (const SubAgentRow& row : std::as_const(rows)) {
        // The separator keeps the parts apart: "ab" with "c" and "a" with "bc" would otherwise
        // join to the same key.
        const QString key = QStringList{row.parentSessionId, row.agentType.value_or(QString()),
                                        row.description.value_or(QString())}
                                .join(QChar(0x1F));
        const auto slot = slotByKey.constFind(key);
        if (slot == slotByKey.cend()) {
            // The slot is the payload size before the append. For keys A, B, A the slots are A=0
            // and B=1; the third row replaces index 0, so two rows are sent and the later A wins.
            slotByKey.insert(key, payload.size());
            payload.append(row.toJson());
        } else {
            payload.replace(*slot, row.toJson());
        }
    }
    const BackendClient::Upsert options{.onConflict = QStringLiteral("user_id,parent_session_id,agent_type,description")};
    const std::optional<BackendResponse> answer = co_await answered(
        m_client->upsert(QStringLiteral("sub_agents"), payload, options), alive,
        [](const QString& why) { logFailure(QStringLiteral("Sub-agent sync failed: "), why); });
    if (!answer)
        co_return;
    // Reached after a successful write only. After a failure the earlier running set stays, so the
    // next plan again closes the sub-agents that are gone.
    m_rows.noteSubAgentsWritten(rows);
}
