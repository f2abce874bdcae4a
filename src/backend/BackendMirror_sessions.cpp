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

constexpr qint64 kResolvedPermissionSeconds = 10;
constexpr qint64 kInlineCompletionMs = 180'000;
constexpr qint64 kNewerUserMessageMs = 500;
constexpr qint64 kStaleCompletionMs = 500;
constexpr qint64 kUploadIntervalMs = 1000;
/// How long an ended session's records outlast its last change: the live activity and the
/// screen scan may still show it that long.
constexpr qint64 kEndedSessionKeptSeconds = 600;
const QChar kUnitSeparator(0x1F);
const BackendClient::Upsert kSessionsUpsert{.onConflict = QStringLiteral("session_id")};

bool isFinished(const SessionRow& row)
{
    return isFinishedState(row.state);
}

void logFailure(const QString& step, const BackendError& error)
{
    Log::console(lcBackend, "Vestibrook", step + error.description());
}

/// A completion older by more than half a second than the row it follows: a late echo of an
/// earlier turn, which must not announce a finished turn.
bool isStaleCompletedRow(const SessionRow& row, const std::optional<SessionRow>& previous)
{
    if (row.state != QLatin1String("completed") || !previous || previous->state == QLatin1String("completed"))
        return false;
    const auto time = [](const SessionRow& r) {
        return r.lastUserMessageTime && !r.lastUserMessageTime->isEmpty()
                   ? BackendRows::parseTimestampText(*r.lastUserMessageTime)
                   : std::nullopt;
    };
    const auto current = time(row);
    const auto before = time(*previous);
    return current && before && current->msecsTo(*before) > kStaleCompletionMs;
}

bool isSettledSince(const std::optional<QDateTime>& changedAt, const QDateTime& cutOff)
{
    return !changedAt || *changedAt < cutOff;
}

bool hasAssistantText(const SessionRow& row)
{
    return row.lastAssistantMessage && !row.lastAssistantMessage->trimmed().isEmpty();
}

}  // namespace

// ── Entry points ─────────────────────────────────────────────────────────────────────────────

QCoro::Task<> BackendMirror::syncSessionImmediately(ConversationInfo conversation)
{
    const auto userId = mirrorUserId();
    if (!userId)
        co_return;
    conversation = applyInlineRemotePromptCompletion(std::move(conversation));
    if (conversation.state == SessionState::permission) {
        StateGuard guard(d->m_stateLock);
        if (isRecentlyResolvedPermission(conversation.sessionId, now(), guard)) {
            Log::console(lcBackend, "Vestibrook",
                         QStringLiteral("session-immediate skipped stale permission sid=")
                             + shortId(conversation.sessionId));
            co_return;
        }
    }
    const SessionRow row = buildMirrorRow(conversation, *userId, std::nullopt);
    if (!beginSessionRowUpload(row))
        co_return;

    const QPointer<BackendMirror> alive(this);
    // Arguments are named first: a temporary inside a co_await expression is not safe with GCC 12.
    const QJsonObject payload = row.toJson();
    const BackendResponse response = co_await d->m_client->upsert(QStringLiteral("sessions"), payload, kSessionsUpsert);
    if (!alive)
        co_return;
    if (!response.ok()) {
        releaseInFlightSessionRows({row});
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
    const SessionUploadCommit commit = prepareSessionUploadCommits({row}).constFirst();
    if (commit.shouldPushLiveStatus || isFinished(row))
        co_await enqueueLiveStatusForRow(row);
    const QList<SessionUploadCommit> decided{commit};
    if (alive)
        co_await scheduleDonePushes(decided);
}

QCoro::Task<> BackendMirror::syncSessions(QList<ConversationInfo> conversations)
{
    if (!d->m_client || !claimSessionUploadSlot(now()))
        co_return;
    const auto userId = mirrorUserId();
    if (!userId)
        co_return;

    const QHash<QString, CodexSubagentCounts> codexChildren = codexSubagentCountsByParent(conversations);
    QList<SessionRow> rows;
    QHash<QString, ConversationInfo> byId;
    for (ConversationInfo& conversation : conversations) {
        conversation = applyInlineRemotePromptCompletion(std::move(conversation));
        byId.insert(conversation.sessionId, conversation);
        const auto children = codexChildren.constFind(conversation.sessionId);
        SessionRow row = buildMirrorRow(conversation, *userId,
                                        children == codexChildren.cend() ? std::nullopt : std::optional(*children));
        if (beginSessionRowUpload(row))
            rows.append(std::move(row));
    }
    qsizetype committedCount = 0;
    {
        StateGuard guard(d->m_stateLock);
        committedCount = d->m_state.lastUploadedSessions.size();
    }
    const QPointer<BackendMirror> alive(this);
    QSet<QString> localIds;
    QSet<QString> endedIds;
    for (const ConversationInfo& conversation : std::as_const(conversations)) {
        localIds.insert(conversation.sessionId);
        if (conversation.state == SessionState::idle || conversation.state == SessionState::completed)
            endedIds.insert(conversation.sessionId);
    }
    forgetEndedSessions(localIds);
    if (rows.isEmpty()) {
        co_await markOrphansIdle(localIds);
        if (!alive)
            co_return;
        co_await consumeResolvedSessionPermissionRows(endedIds);
        if (alive && committedCount != 0)
            co_await pushLiveActivityActive(false);
        co_return;
    }

    QJsonArray payload;
    for (const SessionRow& row : std::as_const(rows))
        payload.append(row.toJson());
    const BackendResponse response = co_await d->m_client->upsert(QStringLiteral("sessions"), payload, kSessionsUpsert);
    if (!alive)
        co_return;
    if (!response.ok()) {
        releaseInFlightSessionRows(rows);
        logFailure(QStringLiteral("Session sync failed: "), *response.error);
        co_return;
    }
    co_await syncDeviceProjects(conversations, true, false);
    if (!alive)
        co_return;
    co_await syncTurnsOfFinishedRows(rows, byId);
    if (!alive)
        co_return;
    // The first pass after a start writes every finished session's live status: nothing told
    // the phone about them in this run yet.
    const QList<SessionUploadCommit> commits = prepareSessionUploadCommits(rows);
    bool wroteLiveStatus = false;
    for (const SessionUploadCommit& commit : commits) {
        if (!isFinished(commit.row) || !(commit.shouldPushLiveStatus || committedCount == 0))
            continue;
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
    co_await scheduleDonePushes(commits);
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

QCoro::Task<> BackendMirror::syncTurnsOfFinishedRows(QList<SessionRow> rows, QHash<QString, ConversationInfo> byId)
{
    QList<ConversationInfo> finished;
    for (const SessionRow& row : std::as_const(rows)) {
        const auto conversation = byId.constFind(row.sessionId);
        if (isFinished(row) && conversation != byId.cend()) {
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
    const QDateTime current = now();
    {
        StateGuard guard(d->m_stateLock);
        auto& finished = d->m_state.recentlyCompletedInlineRemotePrompts;
        finished.removeIf([&](const auto& entry) { return entry.value().msecsTo(current) > kInlineCompletionMs; });
        const auto entry = finished.constFind(conversation.sessionId);
        if (entry == finished.cend())
            return conversation;
        // The user wrote again after the remote prompt finished: the session is its own again.
        if (conversation.lastUserMessageTime && entry->msecsTo(*conversation.lastUserMessageTime) > kNewerUserMessageMs) {
            finished.erase(entry);
            return conversation;
        }
    }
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

SessionRow BackendMirror::buildMirrorRow(const ConversationInfo& conversation, const QString& userId,
                                            const std::optional<CodexSubagentCounts>& codexChildren)
{
    SessionRow row = BackendRows::makeSessionRow(conversation, userId, d->m_environment.deviceId, codexChildren, now());
    const bool questionPending = d->m_host->isSessionQuestionPending(conversation.sessionId);
    if (questionPending && !isFinished(row) && row.state != QLatin1String("permission"))
        row.state = QStringLiteral("question");
    carryForwardLastMessages(conversation.state, row);
    return row;
}

void BackendMirror::carryForwardLastMessages(SessionState state, SessionRow& row)
{
    if (state != SessionState::idle && state != SessionState::completed)
        return;
    StateGuard guard(d->m_stateLock);
    const auto committed = d->m_state.lastUploadedSessions.constFind(row.sessionId);
    if (committed == d->m_state.lastUploadedSessions.cend())
        return;
    if (!row.lastUserMessage)
        row.lastUserMessage = committed->lastUserMessage;
    if (state == SessionState::idle && !row.lastAssistantMessage)
        row.lastAssistantMessage = committed->lastAssistantMessage;
}

// ── Ended sessions ───────────────────────────────────────────────────────────────────────────

void BackendMirror::forgetEndedSessions(const QSet<QString>& listedIds)
{
    const QDateTime cutOff = now().addSecs(-kEndedSessionKeptSeconds);
    StateGuard guard(d->m_stateLock);
    auto& state = d->m_state;
    // A session the model still lists is written again by the next pass, so its row stays the
    // one that pass compares with; one it dropped is over once every record of it is final.
    const auto isOver = [&](const QString& sessionId) {
        if (listedIds.contains(sessionId) || state.inFlightSessionRows.contains(sessionId))
            return false;
        const auto row = state.lastUploadedSessions.constFind(sessionId);
        if (row != state.lastUploadedSessions.cend()
            && (!isFinished(*row)
                || !isSettledSince(BackendRows::parseTimestampText(row->lastModified.value_or(QString())), cutOff)))
            return false;
        const LiveStatusLedger::Record* status = d->m_liveStatus.last(sessionId);
        return !status || (isFinishedState(status->state) && isSettledSince(status->time, cutOff));
    };
    QSet<QString> over;
    QSet<QString> candidates = d->m_liveStatus.sessionIds();
    for (auto row = state.lastUploadedSessions.cbegin(); row != state.lastUploadedSessions.cend(); ++row)
        candidates.insert(row.key());
    for (const QString& sessionId : std::as_const(candidates))
        if (isOver(sessionId))
            over.insert(sessionId);
    for (const QString& sessionId : std::as_const(over)) {
        state.lastUploadedSessions.remove(sessionId);
        state.lastDonePushSignatures.remove(sessionId);
        state.pendingDonePushSessions.remove(sessionId);
        state.orphanMissCounts.remove(sessionId);
        d->m_liveStatus.forget(sessionId);
        state.liveActivity.lastPushedSnapshot.remove(sessionId);
        state.liveActivity.lastPushAt.remove(sessionId);
    }
}

QSet<QString> BackendMirror::rememberedSessionIds() const
{
    StateGuard guard(d->m_stateLock);
    const auto& state = d->m_state;
    QSet<QString> ids = d->m_liveStatus.sessionIds();
    for (const QStringList& keys :
         {state.lastUploadedSessions.keys(), state.inFlightSessionRows.keys(), state.lastDonePushSignatures.keys(),
          state.pendingDonePushSessions.values(), state.orphanMissCounts.keys(),
          state.liveActivity.lastPushedSnapshot.keys(), state.liveActivity.lastPushAt.keys()})
        ids.unite(QSet<QString>(keys.cbegin(), keys.cend()));
    return ids;
}

// ── Upload bookkeeping ───────────────────────────────────────────────────────────────────────

void BackendMirror::noteResolvedPermission(const QString& sessionId, const QDateTime& at)
{
    d->m_permissions.noteResolved(sessionId, at);
}

void BackendMirror::noteInlineRemotePromptCompleted(const QString& sessionId, const QDateTime& at)
{
    StateGuard guard(d->m_stateLock);
    d->m_state.recentlyCompletedInlineRemotePrompts.insert(sessionId, at);
}

bool BackendMirror::isRecentlyResolvedPermission(const QString& sessionId, const QDateTime& now, const StateGuard&)
{
    return d->m_permissions.isResolvedSince(sessionId, now.addSecs(-kResolvedPermissionSeconds));
}

bool BackendMirror::beginSessionRowUpload(const SessionRow& row)
{
    StateGuard guard(d->m_stateLock);
    for (const auto* rows : {&d->m_state.lastUploadedSessions, &d->m_state.inFlightSessionRows}) {
        const auto known = rows->constFind(row.sessionId);
        if (known != rows->cend() && known->sameContent(row))
            return false;
    }
    d->m_state.inFlightSessionRows.insert(row.sessionId, row);
    return true;
}

void BackendMirror::releaseInFlightSessionRows(const QList<SessionRow>& rows)
{
    StateGuard guard(d->m_stateLock);
    for (const SessionRow& row : rows) {
        const auto inFlight = d->m_state.inFlightSessionRows.constFind(row.sessionId);
        if (inFlight != d->m_state.inFlightSessionRows.cend() && inFlight->sameContent(row))
            d->m_state.inFlightSessionRows.erase(inFlight);
    }
}

bool BackendMirror::claimSessionUploadSlot(const QDateTime& now)
{
    StateGuard guard(d->m_stateLock);
    if (d->m_state.lastUploadTime && d->m_state.lastUploadTime->msecsTo(now) < kUploadIntervalMs)
        return false;
    d->m_state.lastUploadTime = now;
    return true;
}

QList<SessionUploadCommit> BackendMirror::prepareSessionUploadCommits(const QList<SessionRow>& rows)
{
    QList<SessionUploadCommit> commits;
    commits.reserve(rows.size());
    StateGuard guard(d->m_stateLock);
    for (const SessionRow& row : rows)
        commits.append(prepareSessionUploadCommit(row, guard));
    return commits;
}

SessionUploadCommit BackendMirror::prepareSessionUploadCommit(const SessionRow& row, const StateGuard& guard)
{
    const QString& sessionId = row.sessionId;
    const std::optional<SessionRow> previous = d->m_state.lastUploadedSessions.contains(sessionId)
                                                   ? std::optional(d->m_state.lastUploadedSessions.value(sessionId))
                                                   : std::nullopt;
    const bool stale = isStaleCompletedRow(row, previous);
    d->m_state.lastUploadedSessions.insert(sessionId, row);
    if (row.projectPath)
        d->m_state.uploadedProjectPaths.insert(*row.projectPath);
    if (const auto inFlight = d->m_state.inFlightSessionRows.constFind(sessionId);
        inFlight != d->m_state.inFlightSessionRows.cend() && inFlight->sameContent(row))
        d->m_state.inFlightSessionRows.erase(inFlight);
    if (row.state != QLatin1String("completed"))
        d->m_state.pendingDonePushSessions.remove(sessionId);

    SessionUploadCommit commit{.row = row, .shouldPushLiveStatus = previous.has_value()};
    if (row.replacedBy) {
        // A Codex child session: its parent speaks for it.
        d->m_state.pendingDonePushSessions.remove(sessionId);
        commit.shouldPushLiveStatus = false;
    } else if (stale) {
        d->m_state.pendingDonePushSessions.remove(sessionId);
        Log::console(lcBackend, "Vestibrook",
                     QStringLiteral("done push stale-completed suppressed sid=") + shortId(sessionId));
    } else if (row.state == QLatin1String("completed")) {
        const bool justCompleted = previous && previous->state != QLatin1String("completed");
        commit.shouldPushDone = decideDonePush(row, justCompleted, guard);
    }
    return commit;
}

bool BackendMirror::decideDonePush(const SessionRow& row, bool justCompleted, const StateGuard&)
{
    const QString& sessionId = row.sessionId;
    const bool owed = d->m_state.pendingDonePushSessions.contains(sessionId);
    // A Codex turn that ended without text still finished: an owed push goes out with it.
    const bool decides = hasAssistantText(row)
                         || (row.isDoneCompletion && row.agentType == QLatin1String("Codex") && owed);
    if (!decides) {
        d->m_state.pendingDonePushSessions.insert(sessionId);
        return false;
    }
    d->m_state.pendingDonePushSessions.remove(sessionId);
    if (!justCompleted && !owed)
        return false;
    const QString signature = doneSignature(row);
    if (d->m_state.lastDonePushSignatures.value(sessionId) == signature)
        return false;
    d->m_state.lastDonePushSignatures.insert(sessionId, signature);
    return true;
}

QString BackendMirror::doneSignature(const SessionRow& row)
{
    const QString turnKey = row.lastUserMessageTime && !row.lastUserMessageTime->isEmpty()
                                ? *row.lastUserMessageTime
                                : row.lastUserMessage.value_or(QString()) + kUnitSeparator
                                      + row.lastAssistantMessage.value_or(QString());
    return QStringList{row.state, row.agentType, turnKey, row.lastUserMessage.value_or(QString())}.join(kUnitSeparator);
}

QCoro::Task<> BackendMirror::enqueueLiveStatusForRow(SessionRow row)
{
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
    const std::optional<QString> userId = cachedUserId();
    if (!d->m_client || !userId)
        co_return;
    BackendQuery row(QStringLiteral("sessions"));
    row.eq(QStringLiteral("user_id"), *userId).eq(QStringLiteral("session_id"), oldSessionId);
    const QJsonObject values{{QStringLiteral("replaced_by"), newSessionId},
                             {QStringLiteral("state"), QStringLiteral("completed")}};
    const BackendResponse answer = co_await d->m_client->update(row, values);
    if (answer.error) {
        Log::console(lcBackend, "Vestibrook", QStringLiteral("Failed to update replaced_by: ") + answer.error->description());
        co_return;
    }
    Log::console(lcBackend, "Vestibrook",
                 QStringLiteral("Marked session %1 replaced by %2").arg(oldSessionId, newSessionId));
}
