#pragma once

#include "shared/Agent.h"

#include <QList>
#include <QRegularExpression>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class Clock;
class ClockTimer;

/// One coarse status per agent program, driven by its process starting and stopping and by
/// its log lines (blocked and done patterns), published as StatusUpdates. A blocked agent that
/// stays quiet returns to running by itself. Main thread only.
class AgentStateDetector {
public:
    static constexpr std::chrono::seconds blockedRecoveryDelay{60};

    explicit AgentStateDetector(std::shared_ptr<Clock> clock);
    ~AgentStateDetector();
    Q_DISABLE_COPY_MOVE(AgentStateDetector)

    // ---- reports from the monitors
    /// The agent's process was seen starting: a new run with a new session id.
    void agentStarted(Agent agent);
    /// The agent's process was seen ending.
    void agentStopped(Agent agent);
    /// One line of the agent's log output.
    void processLogLine(const QString& line, Agent agent);

    /// Receives every published status.
    std::function<void(const StatusUpdate&)> onStatusUpdate;

    /// Last published status; absent while the agent is not watched.
    [[nodiscard]] std::optional<AgentStatus> status(Agent agent) const;

    /// A log line made fit for `details`: trimmed, first 500 characters, no line breaks or
    /// control characters.
    [[nodiscard]] static QString sanitizeStatusMessage(const QString& text);

private:
    void publishStatus(Agent agent, AgentStatus status, const std::optional<QString>& message);
    void startBlockedTimer(Agent agent);
    void cancelBlockedTimer(Agent agent);
    void autoRecoverFromBlocked(Agent agent);

    std::shared_ptr<Clock> m_clock;
    std::map<Agent, AgentStatus> m_states;
    std::map<Agent, QString> m_sessionIds;
    std::map<Agent, std::unique_ptr<ClockTimer>> m_blockedTimers;
    QList<QRegularExpression> m_blockedRegexes;
    QList<QRegularExpression> m_doneRegexes;
};
