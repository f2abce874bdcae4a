#include "session/IslandViewModel.h"

#include "agents/EnvironmentMonitor.h"
#include "platform/SoftAssert.h"
#include "session/AgentStatusTable.h"

void IslandViewModel::applyStatusUpdate(const StatusUpdate& update)
{
    VB_ASSERT_MAIN_THREAD(return);
    const AgentStatusTable::FollowUp followUp = m_agentStatus->apply(update);
    if (followUp == AgentStatusTable::FollowUp::nothing)
        return;
    refresh(false);
    if (followUp == AgentStatusTable::FollowUp::refreshAndDetect)
        m_agentStatus->environment().detect(update.agentName);
}

EnvironmentMonitor& IslandViewModel::environment()
{
    return m_agentStatus->environment();
}
