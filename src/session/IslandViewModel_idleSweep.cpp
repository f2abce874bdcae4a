#include "session/IslandViewModelPrivate.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "session/ConversationRecords.h"
#include "session/MergePredicates.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoard.h"
#include "session/RefreshCoordinator.h"
#include "session/SessionLifecycle.h"
#include "session/SessionStore.h"
#include "session/StoppedSessions.h"
#include "session/SessionInternal.h"
#include "session/TerminalBindings.h"
#include "session/TerminalLiveness.h"
#include "session/TerminalLivenessWatch.h"
#include "usage/UsageDataProvider.h"

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;
using MergePredicates::secondsBetween;

namespace {

constexpr double kIdleAfterSecs = 600.0;
using SessionInternal::kStalePermissionSecs;
constexpr int kBackendPermissionAgeSecs = 600;

}  // namespace

// The timers are the model's own, so none fires after it is gone.
void IslandViewModel::startTimers()
{
    d->m_refresh->startPolling(pollInterval);
    if (!d->m_usageRefreshTimer) {
        d->refreshUsage();
        d->m_usageRefreshTimer = d->m_clock->startTimer(usageRefreshInterval, true, [this] { d->refreshUsage(); });
    }
    if (!d->m_idleSweepTimer)
        d->m_idleSweepTimer = d->m_clock->startTimer(idleSweepInterval, true, [this] { d->heartbeatSweep(); });
    d->m_livenessWatch->start(agentExitCheckInterval);
}

bool IslandViewModel::areTimersRunning() const
{
    return d->m_refresh->isPolling() && d->m_usageRefreshTimer && d->m_idleSweepTimer && d->m_livenessWatch->isStarted();
}

// A session's own terminal is the one witness of its agent: the transcript of a killed agent
// stops mid-turn, and the reader's liveness answer counts any agent of its kind on the machine.
QList<TerminalSessionInfo> IslandViewModelPrivate::runningTerminalSessions() const
{
    const QHash<QString, TerminalSessionInfo> bindings = m_terminalBindings->snapshot();
    QList<TerminalSessionInfo> running;
    for (const ConversationInfo& c : m_store->published()) {
        if (!ConversationReader::SessionStates::isLive(c.state) || !TerminalLiveness::isRecognisableAgent(c.agentType))
            continue;
        const auto binding = bindings.constFind(c.sessionId);
        if (binding == bindings.cend())
            continue;
        TerminalSessionInfo info = *binding;
        info.agentType = c.agentType;
        running << info;
    }
    return running;
}

void IslandViewModelPrivate::endSessionWhoseAgentLeft(const TerminalSessionInfo& gone)
{
    // A copy: ending the session rewrites the list.
    if (const auto index = firstIndexOfSession(m_store->published(), gone.sessionId))
        m_lifecycle->endQuitSession(ConversationInfo(m_store->published().at(*index)));
}

// The island's usage figures stay current on their own, also while no account is paired and the
// controller's usage sync does not run.
void IslandViewModelPrivate::refreshUsage()
{
    if (m_usageProvider)
        (void)m_usageProvider->refreshUsage();
}

void IslandViewModelPrivate::heartbeatSweep()
{
    const QDateTime now = m_clock->now();
    reportIdleSessions(now);
    m_permissions->pruneCodexTranscriptArtifacts(QStringLiteral("heartbeat"));
    m_permissions->pruneStaleNonblockingPermissions(now, kStalePermissionSecs);
    forgetLongUnlistedSessions(now);
    startMirrorTask([](SessionMirror& mirror) { mirror.cleanupStalePermissions(kBackendPermissionAgeSecs); });
}

// Recorded as reported when the report starts, so a slow write is never doubled by the next sweep;
// without a backend the mark is kept too, so a backend set up later is not flooded.
void IslandViewModelPrivate::reportIdleSessions(const QDateTime& now)
{
    for (const ConversationInfo& c : m_store->published()) {
        if (!c.completedAt || secondsBetween(*c.completedAt, now) < kIdleAfterSecs)
            continue;
        if (m_store->notes(c.sessionId).idleReportedCompletion == *c.completedAt)
            continue;
        m_store->set(c.sessionId, &SessionNotes::idleReportedCompletion, *c.completedAt);
        startMirrorTask([sid = c.sessionId](SessionMirror& mirror) { mirror.reportSessionIdle(sid); });
    }
}

// A session that sends hooks but is never listed would keep its notes for good. The longest any
// reader honours a note is an hour (a tool start counts as running that long); a session with a
// card or a question on show, or a terminal binding, whose note follows it, keeps them.
void IslandViewModelPrivate::forgetLongUnlistedSessions(const QDateTime& now)
{
    QSet<QString> kept;
    for (const ConversationInfo& c : m_store->published())
        kept.insert(c.sessionId);
    for (const PermissionInfo& card : m_permissions->pendingPermissions())
        kept.insert(card.sessionId);
    const auto keep = [&](const QString& sessionId) {
        const SessionNotes& notes = m_store->notes(sessionId);
        return kept.contains(sessionId) || notes.terminalTty || notes.questionSetAt;
    };
    const QList<SessionNotes> forgotten =
        m_store->forgetNotedBefore(now.addSecs(-IslandViewModel::unlistedNotesLifetime.count()), keep);
    if (std::any_of(forgotten.begin(), forgotten.end(), [](const SessionNotes& notes) { return notes.stoppedAt; }))
        m_stops->save();
}

