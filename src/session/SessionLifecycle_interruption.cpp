/*
 * Ends a session's turn early, either because an interrupt was reported or because a Codex
 * transcript shows an abort. Each route settles the session's activity, announces the cancelled
 * turn and makes sure a stop is remembered, then builds a completed copy of the published record,
 * swaps it in by index and syncs that row. The interrupt route acts at once, while the transcript
 * route first rules out aborts that are already handled or that belong to an earlier turn. Without
 * a local record both still settle the session's notes but publish nothing.
 */
#include "session/SessionLifecycle.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/Paths.h"
#include "session/ConversationRecords.h"
#include "session/HookPayloads.h"
#include "session/LifecycleSteps.h"
#include "session/MergePredicates.h"
#include "session/SessionServices.h"
#include "session/SessionInternal.h"
#include "session/SessionStore.h"
#include "session/StoppedSessions.h"
#include "session/TurnActivity.h"
#include "transcripts/ProjectIdentity.h"

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;
using MergePredicates::secondsBetween;

namespace {

using SessionInternal::kCompletionMarginMillis;

// Slack between transcript times and the activation time. With an activation at 12:00:10, a user
// message of 12:00:07 predates it, while one of 12:00:09 still counts as its prompt.
constexpr qint64 kActivationMarginMillis = 2000;
// Only an activation younger than this can make an abort look stale; after 30 s the abort is taken
// at its word.
constexpr double kStaleAbortWindowSecs = 30.0;

/// The conversation an interrupt names: by id, else the one live conversation in its folder.
std::optional<qsizetype> conversationIndexForInterrupt(const QList<ConversationInfo>& list, const QString& sessionId,
                                                       const std::optional<QString>& cwd)
{
    // A match by id wins whatever the session's state; the folder is tried only when the id is not
    // listed.
    if (const auto index = firstIndexOfSession(list, sessionId))
        return index;
    if (!cwd)
        return std::nullopt;
    std::optional<qsizetype> found;
    for (qsizetype i = 0; i < list.size(); ++i) {
        // Only the record's path is standardized here, so the caller must pass a folder that
        // already is, or equal folders would not match.
        if (!ConversationReader::SessionStates::isLive(list.at(i).state) || Paths::standardized(list.at(i).projectPath) != *cwd)
            continue;
        // Two live conversations in one folder leave the target ambiguous, so none is chosen
        // rather than ending the wrong one.
        if (found)
            return std::nullopt;
        found = i;
    }
    return found;
}

/// The abort's user message came before the prompt that activated the session.
bool predatesActivation(const ConversationReader::CodexTranscriptState& parsed, const QDateTime& activation,
                        const QString& trimmedUser)
{
    if (parsed.lastUserMessageTime)
        return *parsed.lastUserMessageTime < activation.addMSecs(-kActivationMarginMillis);
    // Without a message time the text decides: an abort that carries no user text cannot be tied
    // to the new prompt and counts as older.
    return trimmedUser.isEmpty();
}

}  // namespace

// Returns true only when a published record was completed. False can still mean that the activity
// and stop notes were changed, since those steps come before the lookup.
bool SessionLifecycle::markSessionInterrupted(const QString& sessionId, const std::optional<QString>& cwd)
{
    const QString id = HookPayloads::shortenedSessionPrefix(sessionId);
    // An empty id must leave before the first side effect, or notes would be kept under an empty
    // key.
    if (id.isEmpty())
        return false;
    m_activity.interrupt(id);
    forgetFinishedTurn(id);
    const QDateTime now = m_clock->now();
    m_stops.remember(id, now);
    const auto standardCwd = cwd ? std::optional(Paths::standardized(*cwd)) : std::nullopt;
    const auto index = conversationIndexForInterrupt(conversations(), id, standardCwd);
    if (!index) {
        debugLog(QStringLiteral("markSessionInterrupted no-local sid=") + id);
        m_host.startMirrorTask([id](SessionMirror& mirror) { mirror.markNoMatchDone(id, true); });
        return false;
    }
    ConversationInfo c = withMergeResets(conversations().at(*index));
    c.lastAssistantMessage.reset();
    c.lastModified = now;
    c.state = SessionState::completed;
    c.lastToolUse.reset();
    c.lastMsgType = c.agentType == AgentType::codex ? QStringLiteral("cancelled") : QStringLiteral("done");
    c.lastEntryIsUser = false;
    // This time also guards against a second cancellation: codexCancelledFromJSONL leaves a
    // completed record alone unless a user message is clearly later than it.
    c.completedAt = now;
    // The parent link is the session's own, not a turn's.
    c.codexParentSessionId = conversations().at(*index).codexParentSessionId;
    m_store.replacePublished(*index, c);
    debugLog(QStringLiteral("markSessionInterrupted sid=") + id + QStringLiteral(" -> completed"));
    syncPublished(*index);
    return true;
}

// True means the session counts as cancelled, including when it was already completed or is not
// listed; false means there was no abort or it was judged stale. With `force` the transcript needs
// no abort mark and the stale check is skipped.
bool SessionLifecycle::codexCancelledFromJSONL(const QString& sessionId, const QString& path,
                                              const ConversationReader::CodexTranscriptState& parsed, bool force,
                                              const std::optional<QDateTime>& modified)
{
    if (!parsed.wasCancelled && !force)
        return false;
    const auto found = firstIndexOfSession(conversations(), sessionId);
    const std::optional<ConversationInfo> existing = found ? std::optional(conversations().at(*found)) : std::nullopt;
    // Already completed, so nothing is emitted or published again. Only a user message later than
    // the completion plus the margin shows a newer turn to cancel; if either time is absent, the
    // record stays as it is.
    if (existing && existing->state == SessionState::completed &&
        !(parsed.lastUserMessageTime && existing->completedAt &&
          *parsed.lastUserMessageTime > existing->completedAt->addMSecs(kCompletionMarginMillis)))
        return true;
    const auto activated = m_store.notes(sessionId).activation.at;
    // A transcript can still end in the previous turn's abort just after a new prompt has made the
    // session active. Without this check that old abort would complete the new turn.
    if (!force && existing && existing->state == SessionState::active && activated.has_value() &&
        secondsBetween(*activated, m_clock->now()) < kStaleAbortWindowSecs) {
        const QString user = parsed.user.value_or(QString()).trimmed();
        if (predatesActivation(parsed, *activated, user) ||
            MergePredicates::messagesDiffer(user, existing->lastUserMessage)) {
            debugLog(QStringLiteral("codexCancelledFromJSONL stale-abort suppressed sid=") + sessionId);
            return false;
        }
    }
    m_activity.endActivation(sessionId);
    emit requestsAbandoned(sessionId, QStringLiteral("codex-turn-aborted"));
    m_store.reset(sessionId, &TranscriptRequestNotes::codexPermissionFirstSeen);
    forgetFinishedTurn(sessionId);
    // A stop time that is already noted is kept, so reading the abort later does not move it.
    if (!m_store.notes(sessionId).stop.at.has_value())
        m_stops.remember(sessionId, m_clock->now());
    // Looked up again instead of reusing `found`, because slots run by the signals above may
    // change the list.
    const auto index = firstIndexOfSession(conversations(), sessionId);
    if (!index) {
        debugLog(QStringLiteral("codexCancelledFromJSONL no-local sid=") + sessionId);
        return true;
    }
    const ConversationInfo before = conversations().at(*index);
    ConversationInfo c = cancelledTurnRecord(before, parsed, m_clock->now());
    c.sessionFile = path;
    // A missing file time, or one at or before the epoch, is no real time and leaves the value
    // from cancelledTurnRecord.
    if (modified && modified->toSecsSinceEpoch() > 0)
        c.lastModified = *modified;
    c.agentType = AgentType::codex;
    c.lastToolUse.reset();
    c.originator = parsed.originator ? parsed.originator : before.originator;
    c.codexParentSessionId = before.codexParentSessionId;
    m_store.replacePublished(*index, c);
    debugLog(QStringLiteral("codexCancelledFromJSONL sid=") + sessionId + QStringLiteral(" force=") +
             (force ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(" -> completed"));
    syncPublished(*index);
    return true;
}

// The turn is over without an answer: no card is shown for it and it is no longer the active one.
void SessionLifecycle::forgetFinishedTurn(const QString& sessionId)
{
    emit turnCancelled(sessionId);
    forgetLastActive(sessionId);
}
