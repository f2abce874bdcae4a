/*
 * Keeps per-agent maps of status, start time and environment, and announces changes through two
 * signals. Updates enter through apply, which compares the new status with the recorded one and
 * returns what the caller should do next. A done update also starts a timer that later calls
 * expireDone. The environment monitor, built on first request, feeds the text maps through
 * setEntry.
 */
#include "session/AgentStatusTable.h"

#include "agents/EnvironmentMonitor.h"
#include "platform/Clock.h"
#include "platform/ProcessTable.h"
#include "platform/Workspace.h"

AgentStatusTable::AgentStatusTable(std::shared_ptr<Clock> clock, std::shared_ptr<Workspace> workspace, QObject* parent)
    : QObject(parent), m_clock(std::move(clock)), m_workspace(std::move(workspace))
{
}

AgentStatusTable::~AgentStatusTable() = default;

AgentStatusTable::FollowUp AgentStatusTable::apply(const StatusUpdate& update)
{
    const Agent agent = update.agentName;
    const AgentStatus status = update.status;
    const auto found = m_statuses.find(agent);
    const auto was = [&](AgentStatus s) { return found != m_statuses.end() && found->second == s; };
    // Both flags are taken before the assignment below: `found` points into the map and would then
    // show the new status.
    const bool wasRunning = was(AgentStatus::running);
    const bool wasDone = was(AgentStatus::done);

    // Session counts survive an idle update, and an agent with nothing recorded emits no signals.
    if (status == AgentStatus::idle) {
        bool removed = false;
        for (auto* table : {&m_terminalApps, &m_lastLogLines, &m_lastResponses})
            removed |= table->erase(agent) > 0;
        removed |= m_statuses.erase(agent) > 0;
        removed |= m_startTimes.erase(agent) > 0;
        if (removed) {
            emit statusesChanged();
            emit environmentChanged();
        }
        return FollowUp::nothing;
    }

    m_statuses[agent] = status;
    const bool startsRunning = status == AgentStatus::running && !wasRunning;
    // Running, blocked, running counts two periods and restarts the start time; a repeated running
    // update changes neither.
    if (startsRunning) {
        m_startTimes[agent] = m_clock->now();
        ++m_sessionCounts[agent];
    }
    // A finished agent has no running period left to time.
    if (status == AgentStatus::done) {
        m_startTimes.erase(agent);
        ++m_totalSessionCount;
        scheduleDoneExpiry(agent);
    }
    emit statusesChanged();

    if (startsRunning)
        return FollowUp::refreshAndDetect;
    if ((status == AgentStatus::blocked && wasRunning) || (status == AgentStatus::done && !wasDone))
        return FollowUp::refresh;
    return FollowUp::nothing;
}

void AgentStatusTable::scheduleDoneExpiry(Agent agent)
{
    // Spent timers are cleared here, on the next done, rather than from inside their own callback.
    std::erase_if(m_doneExpiries, [](const std::unique_ptr<ClockTimer>& timer) { return !timer->isActive(); });
    m_doneExpiries.push_back(m_clock->startTimer(doneLinger, false, [this, agent] { expireDone(agent); }));
}

// Whatever came after the done (work again, or idle) keeps the agent's entry as it is.
void AgentStatusTable::expireDone(Agent agent)
{
    // With done at 0 s and again at 5 s, the first timer removes the entry at 10 s and the second
    // finds nothing.
    const auto found = m_statuses.find(agent);
    if (found == m_statuses.end() || found->second != AgentStatus::done)
        return;
    m_statuses.erase(found);
    m_startTimes.erase(agent);
    emit statusesChanged();
}

void AgentStatusTable::setRunningAgentsResponse(const QString& response)
{
    // setEntry writes another map than the one walked here, and emits once per running agent.
    for (const auto& [agent, status] : m_statuses)
        if (status == AgentStatus::running)
            setEntry(m_lastResponses, agent, response);
}

EnvironmentMonitor& AgentStatusTable::environment()
{
    if (!m_environment) {
        // The monitor lives inside the table and delivers on the main thread, so it may hold the table plainly.
        m_environment = std::make_unique<EnvironmentMonitor>(ProcessTable::system(), m_workspace);
        m_environment->onTerminalApp = [this](Agent agent, const QString& name) { setEntry(m_terminalApps, agent, name); };
        m_environment->onLastLogLine = [this](Agent agent, const QString& line) { setEntry(m_lastLogLines, agent, line); };
        m_environment->onLastResponse = [this](Agent agent, const QString& text) { setEntry(m_lastResponses, agent, text); };
    }
    return *m_environment;
}

void AgentStatusTable::setEntry(std::map<Agent, QString>& table, Agent agent, const QString& value)
{
    table[agent] = value;
    emit environmentChanged();
}
