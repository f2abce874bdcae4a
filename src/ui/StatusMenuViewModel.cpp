#include "ui/StatusMenuViewModel.h"

#include "platform/Clock.h"
#include "session/IslandViewModel.h"

#include <algorithm>

StatusMenuViewModel::StatusMenuViewModel(const IslandViewModel& sessions, UsageDataProvider& usage,
                                         std::shared_ptr<Clock> clock, QObject* parent)
    : QObject(parent), m_sessions(sessions), m_usageProvider(usage), m_clock(clock ? std::move(clock) : Clock::system())
{
    connect(&sessions, &IslandViewModel::agentStatusesChanged, this, &StatusMenuViewModel::agentStatusesChanged);
}

StatusMenuViewModel::~StatusMenuViewModel() = default;

int StatusMenuViewModel::runningAgentCount() const
{
    const auto& statuses = m_sessions.statuses();
    return int(std::count_if(statuses.begin(), statuses.end(),
                             [](const auto& entry) { return entry.second == AgentStatus::running; }));
}

// Uptimes only move while some agent runs; the redraw stops with the last one.
void StatusMenuViewModel::agentStatusesChanged()
{
    if (runningAgentCount() == 0)
        m_uptimeTimer.reset();
    else if (!m_uptimeTimer)
        m_uptimeTimer = m_clock->startTimer(uptimeRedrawInterval, true, [this] { emit changed(); });
    emit changed();
}
