#include "session/IslandViewModel.h"

#include "agents/EnvironmentMonitor.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/SoftAssert.h"
#include "session/SessionHelpers.h"

#include <algorithm>

void IslandViewModel::applyStatusUpdate(const StatusUpdate& update)
{
    VB_ASSERT_MAIN_THREAD(return);
    const Agent agent = update.agentName;
    const AgentStatus status = update.status;
    const auto found = m_statuses.find(agent);
    const auto was = [&](AgentStatus s) { return found != m_statuses.end() && found->second == s; };
    const bool wasRunning = was(AgentStatus::running);
    const bool wasDone = was(AgentStatus::done);

    if (status == AgentStatus::idle) {
        bool removed = false;
        for (auto* table : {&m_detailsMap, &m_terminalApps, &m_lastLogLines, &m_lastPrompts, &m_lastResponses})
            removed |= table->erase(agent) > 0;
        removed |= m_statuses.erase(agent) > 0;
        removed |= m_startTimes.erase(agent) > 0;
        if (removed) {
            emit agentStatusesChanged();
            emit agentEnvironmentChanged();
        }
        return;
    }

    m_statuses[agent] = status;
    if (update.details)
        m_detailsMap[agent] = *update.details;
    else
        m_detailsMap.erase(agent);
    const bool startsRunning = status == AgentStatus::running && !wasRunning;
    if (startsRunning) {
        m_startTimes[agent] = m_clock->now();
        ++m_sessionCounts[agent];
    }
    // A finished agent has no running period left to time.
    if (status == AgentStatus::done)
        m_startTimes.erase(agent);
    emit agentStatusesChanged();

    if (startsRunning) {
        refresh(false);
        environment().detect(agent);
    } else if ((status == AgentStatus::blocked && wasRunning) || (status == AgentStatus::done && !wasDone)) {
        refresh(false);
    }
}

EnvironmentMonitor& IslandViewModel::environment()
{
    if (!m_environment) {
        // The monitor lives inside the model and delivers on the main thread, so it may hold the model plainly.
        m_environment = std::make_unique<EnvironmentMonitor>();
        m_environment->onTerminalApp = [this](Agent agent, const QString& name) { setAgentEntry(m_terminalApps, agent, name); };
        m_environment->onLastLogLine = [this](Agent agent, const QString& line) { setAgentEntry(m_lastLogLines, agent, line); };
        m_environment->onLastPrompt = [this](Agent agent, const QString& prompt) { setAgentEntry(m_lastPrompts, agent, prompt); };
        m_environment->onLastResponse = [this](Agent agent, const QString& text) { setAgentEntry(m_lastResponses, agent, text); };
    }
    return *m_environment;
}

void IslandViewModel::setAgentEntry(std::map<Agent, QString>& table, Agent agent, const QString& value)
{
    table[agent] = value;
    emit agentEnvironmentChanged();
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
