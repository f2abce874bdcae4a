/*
 * Carries out what a merge phase decided for one gathered record: the fields set in the change are
 * written to the stores, the activity tracker, the done gate and the pass, and unset ones leave
 * things as they were. The order is fixed, since later steps read what earlier ones wrote.
 */
#include "session/RefreshMerge.h"

#include "session/CompactionDisplay.h"
#include "session/DoneCardQueue.h"
#include "session/DoneTurnGate.h"
#include "session/MergePhases.h"
#include "session/SessionLifecycle.h"
#include "session/SessionStore.h"
#include "session/StoppedSessions.h"
#include "session/TurnActivity.h"

using ConversationReader::ConversationInfo;

bool IslandViewModelPrivate::applyStateChange(MergePass& pass, qsizetype i, const MergePhases::StateChange& change)
{
    const QString sid = pass.gathered.at(i).sessionId;
    if (change.userOnlyStopTraced)
        m_store->set(sid, &StopNotes::loggedUserOnlySuppression, *change.userOnlyStopTraced);
    // A cancelled turn is undone in two halves: its activation ends before the stop is remembered,
    // the done gate and the last-active note follow after.
    if (change.turnCancelled)
        m_activity->endActivation(sid);
    if (change.stopRemembered)
        m_stops->remember(sid, *change.stopRemembered);
    if (change.turnCancelled) {
        m_doneTurnGate->cancelTurn(sid);
        m_lifecycle->forgetLastActive(sid);
    }
    if (change.compactionSpent)
        m_compaction->forgetLast(sid);
    if (change.activatedAt)
        m_activity->activate(sid, *change.activatedAt);
    if (change.stoppedAt)
        m_store->set(sid, &StopNotes::at, *change.stoppedAt);
    MergePhases::writeLog(change.log);
    if (change.stopForgotten)
        m_stops->forget(sid);
    // Must precede the two done-gate calls below, which read the record back from the pass.
    if (change.record)
        pass.gathered[i] = *change.record;
    if (change.turnFinished)
        m_doneTurnGate->takeFinishedTurn(pass.gathered.at(i));
    if (change.immediateDoneCard)
        m_doneTurnGate->showNotifiedTurn(pass.gathered.at(i), *change.immediateDoneCard);
    return change.settled;
}
