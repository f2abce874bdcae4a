#pragma once

#include "session/SessionTypes.h"

#include <QList>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

class Clock;
class ClockTimer;
class ProcessTable;

/// Finds the sessions whose agent has left their terminal: killed, crashed or gone without a
/// last hook. Such a session's transcript stops mid-turn and, while another agent of its kind
/// runs anywhere on the machine, still reads as working; only its own terminal tells. Looks
/// every interval while sessions are shown running, and reports a session two looks in a row
/// found without its agent; reads /proc on the thread pool.
/// Main thread only.
class TerminalLivenessWatch : public QObject {
    Q_OBJECT
public:
    struct Host {
        /// The terminals of the sessions shown running whose agent can be found on them.
        std::function<QList<TerminalSessionInfo>()> runningSessions;
        /// The session's agent is gone from its terminal; the session is still shown running
        /// there as it was when the two looks that found it gone began.
        std::function<void(const TerminalSessionInfo& gone)> agentGone;
    };

    TerminalLivenessWatch(std::shared_ptr<Clock> clock, std::shared_ptr<ProcessTable> processes, Host host,
                          QObject* parent = nullptr);
    ~TerminalLivenessWatch() override;

    /// Checks every `interval` from now on; a running watch keeps its interval.
    void start(std::chrono::milliseconds interval);
    [[nodiscard]] bool isStarted() const { return m_timer != nullptr; }

private:
    /// One look, unless one is under way.
    void check();
    void reportGone(const QList<TerminalSessionInfo>& gone);

    std::shared_ptr<Clock> m_clock;
    std::shared_ptr<ProcessTable> m_processes;
    Host m_host;
    std::unique_ptr<ClockTimer> m_timer;
    bool m_checking = false;
    /// The sessions the last look found without their agent, as they were shown then.
    QList<TerminalSessionInfo> m_goneAtLastLook;
};
