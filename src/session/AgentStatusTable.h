#pragma once

#include "shared/Agent.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

class Clock;
class ClockTimer;
class EnvironmentMonitor;
class Workspace;

/// The one status table of the app: the coarse status of each agent program from its processes
/// and logs, its running periods, and where it runs. The status menu and the island read it.
/// Main thread only.
class AgentStatusTable : public QObject {
    Q_OBJECT

public:
    /// What a status change asks of the session model.
    enum class FollowUp { nothing, refresh, refreshAndDetect };

    /// A done agent leaves the table this long after a done update unless another status came.
    static constexpr std::chrono::seconds doneLinger{10};

    /// `workspace` tells the environment which application hosts each agent.
    AgentStatusTable(std::shared_ptr<Clock> clock, std::shared_ptr<Workspace> workspace, QObject* parent = nullptr);
    ~AgentStatusTable() override;

    /// Records the agent's new status; an idle agent leaves the table.
    FollowUp apply(const StatusUpdate& update);

    /// Last status of each agent that is not idle.
    [[nodiscard]] const std::map<Agent, AgentStatus>& statuses() const { return m_statuses; }
    /// Start of each agent's current running period; none once the agent is done or idle.
    [[nodiscard]] const std::map<Agent, QDateTime>& startTimes() const { return m_startTimes; }
    /// Running periods begun since launch; kept when the agent goes idle.
    [[nodiscard]] const std::map<Agent, qint64>& sessionCounts() const { return m_sessionCounts; }
    /// Tasks finished since launch, of every agent: one per done update.
    [[nodiscard]] qint64 totalSessionCount() const { return m_totalSessionCount; }
    /// Application hosting each agent's process, and its latest log line and response.
    [[nodiscard]] const std::map<Agent, QString>& terminalApps() const { return m_terminalApps; }
    [[nodiscard]] const std::map<Agent, QString>& lastLogLines() const { return m_lastLogLines; }
    [[nodiscard]] const std::map<Agent, QString>& lastResponses() const { return m_lastResponses; }

    /// Gives every running agent the newest session's reply as its latest response.
    void setRunningAgentsResponse(const QString& response);
    /// Finds where agents run; made on first use and kept for the table's life.
    [[nodiscard]] EnvironmentMonitor& environment();

signals:
    void statusesChanged();
    void environmentChanged();

private:
    void setEntry(std::map<Agent, QString>& table, Agent agent, const QString& value);
    void scheduleDoneExpiry(Agent agent);
    void expireDone(Agent agent);

    std::shared_ptr<Clock> m_clock;
    std::shared_ptr<Workspace> m_workspace;
    std::map<Agent, AgentStatus> m_statuses;
    std::map<Agent, QDateTime> m_startTimes;
    std::map<Agent, qint64> m_sessionCounts;
    qint64 m_totalSessionCount = 0;
    /// One follow-up per done update, so a later done never postpones an earlier one's.
    std::vector<std::unique_ptr<ClockTimer>> m_doneExpiries;
    std::map<Agent, QString> m_terminalApps;
    std::map<Agent, QString> m_lastLogLines;
    std::map<Agent, QString> m_lastResponses;
    std::unique_ptr<EnvironmentMonitor> m_environment;
};
