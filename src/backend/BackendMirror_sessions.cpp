/*
 * Mirrors local conversations into the backend's sessions table and drives what follows from a
 * changed row: turns, live status, done pushes and the live activity. One entry point uploads a
 * single conversation at once, the other a whole list in one pass. Both build rows, offer them to
 * m_sessionRows with begin(), upsert those it accepts, and then commit them, or release them on
 * failure. The commit yields the row that stood before, from which the pushes are decided, so it
 * comes after the upload. The rest forgets ended sessions and marks replaced ones.
 */
#include "backend/BackendMirrorPrivate.h"

#include "backend/BackendClient.h"
#include "backend/BackendRows.h"
#include "platform/Log.h"

#include <QPointer>

using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;

namespace {

using MirrorSupport::isFinishedState;
using MirrorSupport::shortId;

// How far back a resolved permission still overrules a conversation that reports itself as waiting
// for one.
constexpr qint64 kResolvedPermissionSeconds = 10;
/// How long an ended session's records outlast its last change: the live activity and the
/// screen scan may still show it that long.
constexpr qint64 kEndedSessionKeptSeconds = 600;
const BackendClient::Upsert kSessionsUpsert{.onConflict = SessionRow::conflictKey};

bool isFinished(const SessionRow& row)
{
    return isFinishedState(row.state);
}

void logFailure(const QString& step, const BackendError& error)
{
    Log::console(lcBackend, "Vestibrook", step + error.description());
}

}  // namespace

// ── Entry points ─────────────────────────────────────────────────────────────────────────────

QCoro::Task<> BackendMirror::syncSessionImmediately(ConversationInfo conversation)
{
    const auto userId = mirrorUserId();
    if (!userId)
        co_return;
    // Runs before the permission check and the row building, so both see the completed state if a
    // remote prompt has just been answered.
    conversation = applyInlineRemotePromptCompletion(std::move(conversation));
    // A snapshot taken before the user's answer can arrive after it; uploading it would show the
    // phone a permission request that is already settled.
    if (conversation.state == SessionState::permission && isRecentlyResolvedPermission(conversation.sessionId)) {
        Log::console(lcBackend, "Vestibrook",
                     QStringLiteral("session-immediate skipped stale permission sid=") + shortId(conversation.sessionId));
        co_return;
    }
    const SessionRow row = buildMirrorRow(conversation, *userId, std::nullopt);
    if (!d->m_sessionRows.begin(row))
        co_return;

    // The mirror may be destroyed while a request is pending, so d must not be touched after a
    // co_await until this pointer has been checked.
    const QPointer<BackendMirror> alive(this);
    // Arguments are named first: a temporary inside a co_await expression is not safe with GCC 12.
    const QJsonObject payload = row.toJson();
    const BackendResponse response = co_await d->m_client->upsert(QStringLiteral("sessions"), payload, kSessionsUpsert);
    if (!alive)
        co_return;
    if (!response.ok()) {
        // The row was begun but never stored, so it is handed back instead of committed; a commit
        // here would record an upload that did not happen.
        d->m_sessionRows.release({row});
        logFailure(QStringLiteral("Immediate session sync failed: "), *response.error);
        co_return;
    }
    // The phone reads a finished session's last answer from its turns: they go before the commit.
    if (isFinished(row)) {
        const QList<ConversationInfo> finished{conversation};
        co_await syncConversationTurns(finished, true, 0, true);
        if (!alive)
            co_return;
    }
    // One row in gives exactly one commit out, so constFirst() has an element to return.
    const SessionUploadCommit commit = prepareSessionUploadCommits({row}).constFirst();
    // A finished row sends its live status even on its first commit, where shouldPushLiveStatus is
    // false for want of a previous row.
    if (commit.shouldPushLiveStatus || isFinished(row))
        co_await enqueueLiveStatusForRow(row);
    const QList<SessionUploadCommit> decided{commit};
    if (alive)
        co_await d->m_donePushes->pushDecided(decided);
}

QCoro::Task<> BackendMirror::syncSessions(QList<ConversationInfo> conversations)
{
    // The client is tested first, so no upload slot is claimed when there is nothing to upload
    // with.
    if (!d->m_client || !d->m_sessionRows.claimUploadSlot(now()))
        co_return;
    const auto userId = mirrorUserId();
    if (!userId)
        co_return;

    // Counted over the whole list before the loop, because a parent's row needs the counts of
    // children that may stand anywhere in the list.
    const QHash<QString, CodexSubagentCounts> codexChildren = codexSubagentCountsByParent(conversations);
    QList<SessionRow> rows;
    QHash<QString, ConversationInfo> byId;
    // Each conversation is replaced in place, so the later steps that take the list see the same
    // completed state as the uploaded row. If an id occurs twice, byId keeps the last one.
    for (ConversationInfo& conversation : conversations) {
        conversation = applyInlineRemotePromptCompletion(std::move(conversation));
        byId.insert(conversation.sessionId, conversation);
        const auto children = codexChildren.constFind(conversation.sessionId);
        SessionRow row = buildMirrorRow(conversation, *userId,
                                        children == codexChildren.cend() ? std::nullopt : std::optional(*children));
        if (d->m_sessionRows.begin(row))
            rows.append(std::move(row));
    }
    // Read before sessions are forgotten and new rows are committed, as both can change it. Zero
    // here means that no row was committed when the pass began, which the live-status and
    // live-activity steps below rely on.
    const qsizetype committedCount = d->m_sessionRows.committedCount();
    const QPointer<BackendMirror> alive(this);
    QSet<QString> localIds;
    QSet<QString> endedIds;
    for (const ConversationInfo& conversation : std::as_const(conversations)) {
        localIds.insert(conversation.sessionId);
        if (conversation.state == SessionState::idle || conversation.state == SessionState::completed)
            endedIds.insert(conversation.sessionId);
    }
    // Done ahead of the early return below, so ended sessions are let go even in a pass that has
    // no row to upload.
    forgetEndedSessions(localIds);
    // No accepted row does not mean no work: orphans and resolved permissions concern rows that
    // are already in the backend.
    if (rows.isEmpty()) {
        co_await markOrphansIdle(localIds);
        if (!alive)
            co_return;
        co_await consumeResolvedSessionPermissionRows(endedIds);
        if (alive && committedCount != 0)
            co_await pushLiveActivityActive(false);
        co_return;
    }

    // All rows travel in one upsert, so a failure releases all of them together.
    QJsonArray payload;
    for (const SessionRow& row : std::as_const(rows))
        payload.append(row.toJson());
    const BackendResponse response = co_await d->m_client->upsert(QStringLiteral("sessions"), payload, kSessionsUpsert);
    if (!alive)
        co_return;
    if (!response.ok()) {
        d->m_sessionRows.release(rows);
        logFailure(QStringLiteral("Session sync failed: "), *response.error);
        co_return;
    }
    co_await syncDeviceProjects(conversations, true, false);
    if (!alive)
        co_return;
    // Placed before the commits for the same reason as in the single upload: the answer must be
    // readable once the session is announced as finished.
    co_await syncTurnsOfFinishedRows(rows, byId);
    if (!alive)
        co_return;
    // The first pass after a start writes every finished session's live status: nothing told
    // the phone about them in this run yet.
    const QList<SessionUploadCommit> commits = prepareSessionUploadCommits(rows);
    bool wroteLiveStatus = false;
    // Rows still at work are skipped here. For a finished row seen for the first time,
    // shouldPushLiveStatus is false, so it is written only if committedCount was zero: with 0
    // committed rows it goes out, with 3 it does not.
    for (const SessionUploadCommit& commit : commits) {
        if (!isFinished(commit.row) || !(commit.shouldPushLiveStatus || committedCount == 0))
            continue;
        // No tool is set, since a finished session is running none.
        LiveStatusUpdate finished{.sessionId = commit.row.sessionId,
                                  .state = commit.row.state,
                                  .inputTokens = commit.row.inputTokens,
                                  .outputTokens = commit.row.outputTokens,
                                  .force = true};
        co_await enqueueLiveStatus(std::move(finished));
        if (!alive)
            co_return;
        wroteLiveStatus = true;
    }
    co_await syncSubAgents(conversations);
    if (!alive)
        co_return;
    co_await d->m_donePushes->pushDecided(commits);
    if (!alive)
        co_return;
    co_await syncRecentTurnsIfDue(conversations);
    if (!alive)
        co_return;
    co_await markOrphansIdle(localIds);
    if (!alive)
        co_return;
    co_await consumeResolvedSessionPermissionRows(endedIds);
    // Each live-status write above recomputed the live activity already.
    if (alive && committedCount != 0 && !wroteLiveStatus)
        co_await pushLiveActivityActive(false);
}

// Sends the turns of those uploaded rows that are finished. Both parameters are taken by value:
// the coroutine keeps its own copies across suspensions, and byId can be used up as the rows are
// matched.
QCoro::Task<> BackendMirror::syncTurnsOfFinishedRows(QList<SessionRow> rows, QHash<QString, ConversationInfo> byId)
{
    QList<ConversationInfo> finished;
    for (const SessionRow& row : std::as_const(rows)) {
        const auto conversation = byId.constFind(row.sessionId);
        if (isFinished(row) && conversation != byId.cend()) {
            // Copied before the erase, which invalidates the iterator. The erase keeps a session
            // that occurs twice in rows from being sent twice.
            finished << *conversation;
            byId.erase(conversation);
        }
    }
    if (!finished.isEmpty())
        co_await syncTurnsForConversations(finished, true, 0, true);
}

// ── Row building ─────────────────────────────────────────────────────────────────────────────

ConversationInfo BackendMirror::applyInlineRemotePromptCompletion(ConversationInfo conversation)
{
    // One reading of the clock serves both the lookup and completedAt.
    const QDateTime current = now();
    if (!d->m_sessionRows.readsInlinePromptCompleted(conversation.sessionId, conversation.lastUserMessageTime, current))
        return conversation;
    // The note of a completed prompt is not enough by itself: the conversation must also show the
    // answer. With the user's message still last, or an empty assistant text, it is returned
    // unchanged and a later pass can complete it.
    const bool answered = conversation.state != SessionState::compacting
                          && conversation.state != SessionState::permission && !conversation.lastEntryIsUser
                          && conversation.lastAssistantMessage && !conversation.lastAssistantMessage->isEmpty();
    return answered ? makeCompletedConversationCopy(std::move(conversation), current) : conversation;
}

ConversationInfo BackendMirror::makeCompletedConversationCopy(ConversationInfo conversation, const QDateTime& now)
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

// Builds the row for upload and lays two local facts over it: a pending question and the texts of
// the last committed row. A pending question turns "active" into "question", but a finished state
// or "permission" takes precedence and stays.
SessionRow BackendMirror::buildMirrorRow(const ConversationInfo& conversation, const QString& userId,
                                            const std::optional<CodexSubagentCounts>& codexChildren)
{
    SessionRow row = BackendRows::makeSessionRow(conversation, userId, d->m_environment.deviceId, codexChildren, now());
    const bool questionPending = d->m_host->isSessionQuestionPending(conversation.sessionId);
    if (questionPending && !isFinished(row) && row.state != QLatin1String("permission"))
        row.state = QStringLiteral("question");
    // The conversation's own state is passed rather than row.state, which may just have become
    // "question".
    carryForwardLastMessages(conversation.state, row);
    return row;
}

// Fills texts missing from an idle or completed row with those last committed; a text the row
// already has is never replaced.
void BackendMirror::carryForwardLastMessages(SessionState state, SessionRow& row)
{
    if (state != SessionState::idle && state != SessionState::completed)
        return;
    const std::optional<SessionRow> committed = d->m_sessionRows.committed(row.sessionId);
    if (!committed)
        return;
    if (!row.lastUserMessage)
        row.lastUserMessage = committed->lastUserMessage;
    // Narrower than for the user's message: a completed row without an answer stays without one,
    // so an earlier turn's answer is not shown as the result of this one.
    if (state == SessionState::idle && !row.lastAssistantMessage)
        row.lastAssistantMessage = committed->lastAssistantMessage;
}

// ── Ended sessions ───────────────────────────────────────────────────────────────────────────

void BackendMirror::forgetEndedSessions(const QSet<QString>& listedIds)
{
    // At 12:10:00 the cut-off is 12:00:00. A live status written at 11:59:59 is old enough to
    // drop, one written at exactly 12:00:00 is kept for now.
    const QDateTime cutOff = now().addSecs(-kEndedSessionKeptSeconds);
    // A session the model still lists is written again by the next pass, so its row stays the
    // one that pass compares with; one it dropped is over once every record of it is final.
    const auto isOver = [&](const QString& sessionId) {
        if (listedIds.contains(sessionId) || !d->m_sessionRows.isSettled(sessionId, cutOff))
            return false;
        const LiveStatusLedger::Record* status = d->m_liveStatus.last(sessionId);
        // A session without a live status has nothing left to wait for; one with a status must
        // have finished and aged past the cut-off.
        return !status || (isFinishedState(status->state) && status->time < cutOff);
    };
    QSet<QString> over;
    QSet<QString> candidates = d->m_liveStatus.sessionIds();
    for (const QString& sessionId : d->m_sessionRows.committedIds())
        candidates.insert(sessionId);
    for (const QString& sessionId : std::as_const(candidates))
        if (isOver(sessionId))
            over.insert(sessionId);
    // All four stores are cleared together, the same four that rememberedSessionIds() reads. A new
    // store kept per session belongs in both places.
    for (const QString& sessionId : std::as_const(over)) {
        d->m_sessionRows.forget(sessionId);
        d->m_donePushes->forget(sessionId);
        d->m_liveStatus.forget(sessionId);
        d->m_liveActivity.forget(sessionId);
    }
}

QSet<QString> BackendMirror::rememberedSessionIds() const
{
    // The union shows a session as long as any one store still holds it.
    QSet<QString> ids = d->m_liveStatus.sessionIds();
    return ids.unite(d->m_sessionRows.sessionIds())
        .unite(d->m_donePushes->sessionIds())
        .unite(d->m_liveActivity.sessionIds());
}

QList<SessionRow> BackendMirror::committedSessionRows() const
{
    return d->m_sessionRows.committedRows();
}

// ── Upload bookkeeping ───────────────────────────────────────────────────────────────────────

void BackendMirror::noteResolvedPermission(const QString& sessionId, const QDateTime& at)
{
    d->m_permissions.noteResolved(sessionId, at);
}

void BackendMirror::noteInlineRemotePromptCompleted(const QString& sessionId, const QDateTime& at)
{
    d->m_sessionRows.noteInlinePromptCompleted(sessionId, at);
}

bool BackendMirror::isRecentlyResolvedPermission(const QString& sessionId)
{
    // At 12:00:08 the window opens at 11:59:58, so a permission resolved at 12:00:00 still counts
    // as recent.
    const QDateTime since = now().addSecs(-kResolvedPermissionSeconds);
    StateGuard guard(d->m_stateLock);
    return d->m_permissions.isResolvedSince(sessionId, since);
}

QList<SessionUploadCommit> BackendMirror::prepareSessionUploadCommits(const QList<SessionRow>& rows)
{
    QList<SessionUploadCommit> commits;
    commits.reserve(rows.size());
    // Commits keep the order of the rows, and each call changes m_sessionRows, so a batch must be
    // prepared once only.
    for (const SessionRow& row : rows)
        commits.append(prepareSessionUploadCommit(row));
    return commits;
}

// Commits the row and derives both push decisions from what it replaces. A session's first commit
// finds no previous row, so shouldPushLiveStatus is false; the next one makes it true unless
// replacedBy is set.
SessionUploadCommit BackendMirror::prepareSessionUploadCommit(const SessionRow& row)
{
    const std::optional<SessionRow> previous = d->m_sessionRows.commit(row);
    const bool pushDone = d->m_donePushes->decide(row, previous);
    // A Codex child session's parent speaks for it.
    return {.row = row, .shouldPushDone = pushDone, .shouldPushLiveStatus = previous.has_value() && !row.replacedBy};
}

QString BackendMirror::doneSignature(const SessionRow& row)
{
    return DonePushNotifier::signature(row);
}

QCoro::Task<> BackendMirror::enqueueLiveStatusForRow(SessionRow row)
{
    // Finishing changes three things: the last tool is dropped, the write is forced, and the
    // separate live-activity push afterwards is left out.
    const bool finished = isFinished(row);
    LiveStatusUpdate update{.sessionId = row.sessionId,
                            .state = row.state,
                            .tool = finished ? std::nullopt : row.lastToolUse,
                            .inputTokens = row.inputTokens,
                            .outputTokens = row.outputTokens,
                            .force = finished};
    const QPointer<BackendMirror> alive(this);
    co_await enqueueLiveStatus(std::move(update));
    if (alive && !finished)
        co_await pushLiveActivityActive(false);
}

QCoro::Task<> BackendMirror::markSessionReplaced(QString oldSessionId, QString newSessionId)
{
    // Uses the cached user id alone; without one the call ends and the old row stays as it is.
    const std::optional<QString> userId = cachedUserId();
    if (!d->m_client || !userId)
        co_return;
    // Changes the backend row directly and leaves the locally committed rows alone. The filter on
    // the user as well as the session confines the update to this user's row.
    BackendQuery row(QStringLiteral("sessions"));
    row.eq(QStringLiteral("user_id"), *userId).eq(QStringLiteral("session_id"), oldSessionId);
    const QJsonObject values{{QStringLiteral("replaced_by"), newSessionId},
                             {QStringLiteral("state"), QStringLiteral("completed")}};
    const BackendResponse answer = co_await d->m_client->update(row, values);
    // A failure is logged but not reported to the caller. From here on only the coroutine's own
    // parameters and the answer are used, so no alive check is needed.
    if (answer.error) {
        Log::console(lcBackend, "Vestibrook", QStringLiteral("Failed to update replaced_by: ") + answer.error->description());
        co_return;
    }
    Log::console(lcBackend, "Vestibrook",
                 QStringLiteral("Marked session %1 replaced by %2").arg(oldSessionId, newSessionId));
}
