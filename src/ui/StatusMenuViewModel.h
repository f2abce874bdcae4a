#pragma once

#include <QObject>

#include <chrono>
#include <memory>

class Clock;
class ClockTimer;
class IslandViewModel;
class UsageDataProvider;

/// The status menu's model: reads the agents' status table of the session model and the
/// controller's usage provider, and asks its views to redraw. Main thread only.
class StatusMenuViewModel : public QObject {
    Q_OBJECT
public:
    /// Interval of the redraw that keeps the agents' uptimes current.
    static constexpr std::chrono::seconds uptimeRedrawInterval{5};

    /// Over the session model and the usage provider, both owned by the controller and outliving
    /// the menu; `clock` runs the uptime redraw.
    StatusMenuViewModel(const IslandViewModel& sessions, UsageDataProvider& usage, std::shared_ptr<Clock> clock,
                        QObject* parent = nullptr);
    ~StatusMenuViewModel() override;

    /// The menu's usage bars read this provider.
    [[nodiscard]] UsageDataProvider& usageProvider() const { return m_usageProvider; }
    /// Agents whose last status is running; the panel header shows it.
    [[nodiscard]] int runningAgentCount() const;

    /// Asks the views to redraw although no property changed.
    void announceChange() { emit changed(); }

signals:
    /// Something the menu shows changed, or it should redraw.
    void changed();

private:
    void agentStatusesChanged();

    const IslandViewModel& m_sessions;
    UsageDataProvider& m_usageProvider;
    std::shared_ptr<Clock> m_clock;
    std::unique_ptr<ClockTimer> m_uptimeTimer;
};
