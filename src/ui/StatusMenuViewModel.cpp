#include "ui/StatusMenuViewModel.h"

#include "platform/Clock.h"
#include "platform/SoftAssert.h"
#include "session/AgentStatusTable.h"
#include "session/DisplayState.h"
#include "session/SessionStore.h"
#include "ui/RunningSessions.h"
#include "usage/UsageSnapshotCoordinator.h"

#include <QPointer>

#include <algorithm>

StatusMenuViewModel::StatusMenuViewModel(const AgentStatusTable& agents, const SessionListSources& sessions,
                                         UsageDataProvider& usage, UsageSnapshotCoordinator& snapshots,
                                         std::shared_ptr<Clock> clock, QObject* parent)
    : QObject(parent),
      m_agents(agents),
      m_sessions(sessions),
      m_usageProvider(usage),
      m_snapshots(snapshots),
      m_clock(std::move(clock))
{
    connect(&agents, &AgentStatusTable::statusesChanged, this, &StatusMenuViewModel::agentStatusesChanged);
    connect(&sessions.store, &SessionStore::publishedChanged, this, &StatusMenuViewModel::changed);
    connect(&sessions.display, &DisplayState::mutedProjectsChanged, this, &StatusMenuViewModel::changed);
    loadUsage();
    m_usageReloadTimer = m_clock->startTimer(usageReloadInterval, true, [this] { loadUsage(); });
}

StatusMenuViewModel::~StatusMenuViewModel() = default;

int StatusMenuViewModel::runningAgentCount() const
{
    return RunningSessions::count(m_sessions);
}

// Uptimes only move while some agent runs; the redraw stops with the last one.
void StatusMenuViewModel::agentStatusesChanged()
{
    const auto& statuses = m_agents.statuses();
    if (std::none_of(statuses.begin(), statuses.end(), [](const auto& entry) { return entry.second == AgentStatus::running; }))
        m_uptimeTimer.reset();
    else if (!m_uptimeTimer)
        m_uptimeTimer = m_clock->startTimer(uptimeRedrawInterval, true, [this] { emit changed(); });
    emit changed();
}

void StatusMenuViewModel::loadUsage()
{
    VB_ASSERT_MAIN_THREAD(return);
    if (m_isLoadingUsage)
        return;
    m_isLoadingUsage = true;
    emit changed();
    (void)runUsageLoad();
}

QCoro::Task<> StatusMenuViewModel::runUsageLoad()
{
    const QPointer<StatusMenuViewModel> self(this);
    const UsageSnapshotCoordinator::Usage snapshot = co_await m_snapshots.snapshot(false);
    if (!self)
        co_return;
    QList<AgentUsage> usage;
    for (const QString& key : {QStringLiteral("claude"), QStringLiteral("codex")})
        if (const auto it = snapshot.constFind(key); it != snapshot.constEnd())
            usage.append(*it);
    m_agentUsage = usage;
    m_hasLoadedUsage = true;
    m_isLoadingUsage = false;
    emit changed();
}
