#include "session/IslandViewModel.h"

#include "agents/EnvironmentMonitor.h"
#include "platform/Log.h"
#include "platform/SoftAssert.h"
#include "session/AgentStatusTable.h"
#include "session/SessionHelpers.h"

#include <algorithm>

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

bool IslandViewModel::checkProjectMuted(const QString& project) const
{
    if (!isProjectMuted(m_mutedProjects, project))
        return false;
    QStringList entries;
    for (const QString& entry : m_mutedProjects)
        entries << u'"' + entry + u'"';
    std::sort(entries.begin(), entries.end());
    Log::console(lcSession, "MuteCheck", u'\'' + project + QStringLiteral("' IS muted, set=[") + entries.join(QStringLiteral(", ")) +
                                  u']');
    return true;
}
