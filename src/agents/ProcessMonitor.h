#pragma once

#include "platform/Workspace.h"
#include "shared/Agent.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class Clock;
class ClockTimer;

/// Reports agent programs starting and stopping among the desktop's running applications:
/// at once from the workspace's launch and terminate notices, and by a rescan every 30 s for
/// what the notices miss. An agent is recognised by its executable's file name. Main thread only.
class ProcessMonitor : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds rescanInterval{30};

    /// Watches `workspace` (never null); `clock` runs the rescan.
    ProcessMonitor(std::shared_ptr<Workspace> workspace, std::shared_ptr<Clock> clock, QObject* parent = nullptr);
    ~ProcessMonitor() override;

    /// (Re)starts: observes the workspace, scans once, then every 30 s. Assign the callbacks first.
    void startMonitoring();
    void stopMonitoring();
    /// Compares the running applications with the tracked names and reports the differences.
    void scanRunningAgents();

    // ---- workspace notices
    void handleApplicationLaunch(const RunningApplication& application);
    void handleApplicationTerminate(const RunningApplication& application);

    std::function<void(Agent)> onAgentStarted;
    std::function<void(Agent)> onAgentStopped;

    /// Executable names of the agents believed running.
    [[nodiscard]] const QSet<QString>& trackedProcessNames() const { return m_trackedProcessNames; }

    /// The agent whose raw value equals the executable name exactly.
    [[nodiscard]] static std::optional<Agent> agentForExecutable(const std::optional<QString>& executableName);

private:
    std::shared_ptr<Workspace> m_workspace;
    std::shared_ptr<Clock> m_clock;
    QSet<QString> m_trackedProcessNames;
    std::optional<Workspace::ObserverToken> m_launchObserver;
    std::optional<Workspace::ObserverToken> m_terminateObserver;
    std::unique_ptr<ClockTimer> m_fallbackTimer;
};
