/*
 * Decides what a written transcript means for its session. Codex rollouts are settled by
 * applyCodexFileRoute; other files can end the turn as interrupted, end a compaction display, be
 * held by an open permission, or set a waiting session to work again. The order matters:
 * interrupts come before anything that could reactivate the session, and holdForPermission before
 * noteFileActivity, which would otherwise override an unanswered card. noteFileActivity also keeps
 * m_lastActiveConv up to date.
 */
#include "session/SessionLifecycle.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "session/CompactionDisplay.h"
#include "session/ConversationRecords.h"
#include "session/LifecycleSteps.h"
#include "session/MergePredicates.h"
#include "session/PermissionBoard.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/TranscriptReads.h"
#include "session/TurnActivity.h"

using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;
using MergePredicates::secondsBetween;

namespace {

// Writes within this span of an activation do not activate the session again.
constexpr double kRecentActivationSecs = 2.0;

}  // namespace

bool SessionLifecycle::applySessionFileParse(const TranscriptFileFacts& file, const CodexRolloutRead* codex,
                                            bool endsInterrupted)
{
    const QString& sid = file.sessionId;
    // A rollout is the Codex handlers' alone: it never reaches the generic steps below.
    if (codex && applyCodexFileRoute(file, *codex))
        return true;
    if (file.isCodexRollout())
        return true;
    if (endsInterrupted) {
        debugLog(QStringLiteral("claudeInterruptedFromJSONL sid=") + sid);
        // The early return needs a completed record; otherwise the file is handled as an ordinary
        // write.
        if (markSessionInterrupted(sid, std::nullopt)) {
            m_host.throttledRefresh();
            return true;
        }
    }
    m_compaction.endOnFileActivity(sid);
    if (holdForPermission(sid))
        return true;
    const auto index = firstIndexOfSession(conversations(), sid);
    // The mirror may be absent; turns are then not synced, and the remaining steps run all the
    // same.
    if (SessionMirror* mirror = m_host.mirror(); index && mirror)
        mirror->scheduleTurnsSync(conversations().at(*index), std::chrono::milliseconds(200));
    // Checked after the turns sync, so the last lines written by a stopped turn still reach the
    // mirror without waking the session.
    if (m_store.notes(sid).stop.at.has_value())
        return true;
    if (index)
        noteFileActivity(sid);
    m_host.throttledRefresh();
    return false;
}

bool SessionLifecycle::applyCodexFileRoute(const TranscriptFileFacts& file, const CodexRolloutRead& codex)
{
    const QString& sid = file.sessionId;
    // Asked first, so that a cancelled turn is not read as finished, waiting or working.
    if (codexCancelledFromJSONL(sid, file.path, codex.state, false, codex.modified)) {
        m_host.throttledRefresh();
        return true;
    }
    if (codexCompletedFromJSONL(sid, file.path, codex))
        return true;
    CodexPermissionChecks* const checks = m_host.codexChecks();
    if (checks && checks->handleCodexPermissionFromFileWatch(sid, file.path, codex))
        return true;
    const QDateTime fileDate = codex.modified.value_or(m_clock->now());
    if (!codex.mcpElicitations.isEmpty()) {
        // With no checks object, or when the candidate is not scheduled, the read falls through to
        // the working step.
        if (checks && checks->scheduleCodexMcpPermissionCandidate(codex.mcpElicitations, sid, file.path, fileDate, false))
            return true;
    } else if (codex.tailShowsMcpResolution && checks) {
        checks->resolveCodexMcpPermissionFromJSONL(sid, file.path, fileDate);
    }
    return codexActiveFromJSONL(sid, file.path, codex);
}

bool SessionLifecycle::holdForPermission(const QString& sessionId)
{
    // Without a card noted as shown there is nothing to hold back, whatever state the record is
    // in.
    if (!m_store.notes(sessionId).card.shown)
        return false;
    const bool cardsLeft = !m_cards.sessionPermissions(sessionId).isEmpty();
    // Both conditions are needed to let go: a resolution alone is not enough while a parallel card
    // is open, and an empty board is not enough while no resolution is noted.
    if (!m_store.notes(sessionId).resolution.sinceLastCard || cardsLeft) {
        if (m_store.notes(sessionId).resolution.sinceLastCard)
            debugLog(QStringLiteral("PERM-FILEWATCH-PRESERVE-PARALLEL sid=") + sessionId);
        m_host.requestRefresh(true);
        return true;
    }
    // The answered permission is over: the session works again, at once on the backend too.
    emit waitEnded(sessionId);
    QList<ConversationInfo> list = conversations();
    for (qsizetype i = 0; i < list.size(); ++i) {
        // Only records in the permission state are reset; the same session in another state keeps
        // its record and is not synced.
        if (list.at(i).sessionId != sessionId || list.at(i).state != SessionState::permission)
            continue;
        list[i] = withMergeResets(list.at(i));
        list[i].state = SessionState::active;
        m_host.syncSessionNow(list.at(i));
    }
    // The edited copy is published once after the loop, so the indexes stay valid while it runs.
    m_store.setPublished(list);
    return false;
}

void SessionLifecycle::noteFileActivity(const QString& sessionId)
{
    // Requires a listed session: the lookup is dereferenced without a check.
    const qsizetype index = *firstIndexOfSession(conversations(), sessionId);
    const ConversationInfo& entry = conversations().at(index);
    const QDateTime now = m_clock->now();
    const auto activated = m_store.notes(sessionId).activation.at;
    const bool recentlyActivated = activated.has_value() && secondsBetween(*activated, now) < kRecentActivationSecs;
    // For example, a session activated 1 second ago only has its entry remembered, even if it is
    // in the permission state.
    if (recentlyActivated || entry.state != SessionState::permission) {
        m_lastActiveConv = entry;
        return;
    }
    m_activity.activate(sessionId, now);
    // The permission-state record's transcript grew: the agent is working again.
    m_store.replacePublished(index, workingTurnRecord(entry, now, entry.lastUserMessageTime.value_or(now)));
    // Read from the list again, so that the working record is remembered and not the one it
    // replaced.
    m_lastActiveConv = conversations().at(index);
}
