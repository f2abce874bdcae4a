#pragma once

#include "shared/Agent.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <chrono>
#include <map>
#include <memory>

class Clock;
class ClockTimer;
class UsageDataProvider;

/// The status menu's model; created first by the controller. Main thread only.
class StatusMenuViewModel : public QObject {
    Q_OBJECT
public:
    /// Interval of the redraw that keeps the agents' uptimes current.
    static constexpr std::chrono::seconds uptimeRedrawInterval{5};

    explicit StatusMenuViewModel(QObject* parent = nullptr);
    /// With the clock that gives start times and runs the uptime redraw.
    explicit StatusMenuViewModel(std::shared_ptr<Clock> clock, QObject* parent = nullptr);
    ~StatusMenuViewModel() override;

    /// The menu's own usage bars read this provider.
    [[nodiscard]] UsageDataProvider& usageProvider() const { return *m_usageProvider; }

    // Agents, as the state detector last reported them.
    /// Last status of each agent that is not idle.
    [[nodiscard]] const std::map<Agent, AgentStatus>& statuses() const { return m_statuses; }
    [[nodiscard]] const std::map<Agent, QString>& details() const { return m_details; }
    /// Start of each agent's current running period.
    [[nodiscard]] const std::map<Agent, QDateTime>& startTimes() const { return m_startTimes; }
    /// Running periods begun since launch; kept when the agent goes idle.
    [[nodiscard]] const std::map<Agent, qint64>& sessionCounts() const { return m_sessionCounts; }
    void updateStatus(const StatusUpdate& update);

    /// Asks the views to redraw although no property changed.
    void announceChange() { emit changed(); }

signals:
    /// Something the menu shows changed, or it should redraw.
    void changed();

private:
    std::shared_ptr<Clock> m_clock;
    UsageDataProvider* m_usageProvider;
    std::map<Agent, AgentStatus> m_statuses;
    std::map<Agent, QString> m_details;
    std::map<Agent, QDateTime> m_startTimes;
    std::map<Agent, qint64> m_sessionCounts;
    std::unique_ptr<ClockTimer> m_uptimeTimer;
};
