#include "ui/StatusMenuViewModel.h"

#include "platform/Clock.h"
#include "usage/UsageDataProvider.h"

StatusMenuViewModel::StatusMenuViewModel(QObject* parent) : StatusMenuViewModel(Clock::system(), parent) {}

StatusMenuViewModel::StatusMenuViewModel(std::shared_ptr<Clock> clock, QObject* parent)
    : QObject(parent), m_clock(clock ? std::move(clock) : Clock::system()), m_usageProvider(new UsageDataProvider(this))
{
}

StatusMenuViewModel::~StatusMenuViewModel() = default;

void StatusMenuViewModel::updateStatus(const StatusUpdate& update)
{
    const Agent agent = update.agentName;
    const auto previous = m_statuses.find(agent);
    const bool wasRunning = previous != m_statuses.end() && previous->second == AgentStatus::running;

    if (update.status == AgentStatus::idle) {
        // The count of running periods outlives the agent's entries.
        m_statuses.erase(agent);
        m_details.erase(agent);
        m_startTimes.erase(agent);
        emit changed();
        return;
    }

    m_statuses[agent] = update.status;
    if (update.details)
        m_details[agent] = *update.details;
    else
        m_details.erase(agent);

    if (update.status == AgentStatus::running && !wasRunning) {
        m_startTimes[agent] = m_clock->now();
        ++m_sessionCounts[agent];
        m_uptimeTimer = m_clock->startTimer(uptimeRedrawInterval, true, [this] { emit changed(); });
    }
    if (update.status == AgentStatus::done)
        m_startTimes.erase(agent);
    emit changed();
}
