#pragma once

#include "session/SessionListSources.h"
#include "usage/AgentUsage.h"

#include <QCoroTask>
#include <QList>
#include <QObject>

#include <chrono>
#include <memory>

class AgentStatusTable;
class Clock;
class ClockTimer;
class UsageDataProvider;
class UsageSnapshotCoordinator;

/// The status menu's model: reads the agents' status table and the sessions' running count, loads the
/// Claude and Codex usage from the shared usage snapshot, and asks its views to redraw. Main
/// thread only.
class StatusMenuViewModel : public QObject {
    Q_OBJECT
public:
    /// Interval of the redraw that keeps the agents' uptimes current.
    static constexpr std::chrono::seconds uptimeRedrawInterval{5};
    /// Interval of the usage reload.
    static constexpr std::chrono::seconds usageReloadInterval{60};

    /// Over the agents' status table, the sessions' owners and the usage provider, all outliving
    /// the menu, and the usage snapshot its loads take; `clock` runs the redraw and the reload.
    /// Starts the first usage load.
    StatusMenuViewModel(const AgentStatusTable& agents, const SessionListSources& sessions, UsageDataProvider& usage,
                        UsageSnapshotCoordinator& snapshots, std::shared_ptr<Clock> clock, QObject* parent = nullptr);
    ~StatusMenuViewModel() override;

    /// The provider the controller refreshes; its Claude and Codex entries are the island's usage.
    [[nodiscard]] UsageDataProvider& usageProvider() const { return m_usageProvider; }
    /// The island's running count (`RunningSessions::count`); the panel header shows it.
    [[nodiscard]] int runningAgentCount() const;

    // Usage of Claude and Codex, in that order, from the last finished load.
    [[nodiscard]] const QList<AgentUsage>& agentUsage() const { return m_agentUsage; }
    [[nodiscard]] bool isLoadingUsage() const { return m_isLoadingUsage; }
    [[nodiscard]] bool hasLoadedUsage() const { return m_hasLoadedUsage; }
    /// Starts one load from the shared snapshot (15 s reuse) unless one is in flight.
    void loadUsage();

    /// Asks the views to redraw although no property changed.
    void announceChange() { emit changed(); }

signals:
    /// Something the menu shows changed, or it should redraw.
    void changed();

private:
    void agentStatusesChanged();
    QCoro::Task<> runUsageLoad();

    const AgentStatusTable& m_agents;
    const SessionListSources m_sessions;
    UsageDataProvider& m_usageProvider;
    UsageSnapshotCoordinator& m_snapshots;
    std::shared_ptr<Clock> m_clock;
    std::unique_ptr<ClockTimer> m_uptimeTimer;
    std::unique_ptr<ClockTimer> m_usageReloadTimer;
    QList<AgentUsage> m_agentUsage;
    bool m_isLoadingUsage = false;
    bool m_hasLoadedUsage = false;
};
