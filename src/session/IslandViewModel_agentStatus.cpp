/*
 * Passes agent status updates to the status table and carries out the follow-up it returns, which
 * may be a refresh and a new detection of that agent.
 */
#include "session/IslandViewModelPrivate.h"

#include "agents/EnvironmentMonitor.h"
#include "platform/SoftAssert.h"
#include "session/AgentStatusTable.h"
#include "session/RefreshCoordinator.h"

void IslandViewModel::applyStatusUpdate(const StatusUpdate& update)
{
    VB_ASSERT_MAIN_THREAD(return);
    const AgentStatusTable::FollowUp followUp = d->m_agentStatus->apply(update);
    if (followUp == AgentStatusTable::FollowUp::nothing)
        return;
    d->m_refresh->request(false);
    // The detection comes on top of the refresh, which both remaining outcomes request.
    if (followUp == AgentStatusTable::FollowUp::refreshAndDetect)
        d->m_agentStatus->environment().detect(update.agentName);
}

EnvironmentMonitor& IslandViewModel::environment()
{
    return d->m_agentStatus->environment();
}
