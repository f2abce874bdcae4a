#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>

class Clock;
class CommandRunner;
class ProcessTable;

/// Finds the tty of an interactive Claude session from the outside world: the Claude tool's
/// list of running agents, the process list, the Superset terminal host and its layout file.
/// Every answer that names a tty is a "/dev/" path; every failure is an absent answer, never a
/// log line. Calls block (processes, sockets) and belong off the main thread.
class SessionTTYDiscovery {
public:
    struct Dependencies {
        std::shared_ptr<ProcessTable> processes;
        std::shared_ptr<CommandRunner> commands;
        std::shared_ptr<Clock> clock;
        [[nodiscard]] static Dependencies system();
    };

    explicit SessionTTYDiscovery(Dependencies dependencies);

    /// The Claude command-line tool: ~/.local/bin/claude, else the first one on PATH.
    [[nodiscard]] std::optional<QString> claudeExecutablePath() const;
    /// The tool's "agents --json" list of objects; a list younger than 0.75 s is reused.
    [[nodiscard]] std::optional<QJsonArray> claudeAgentsList();
    /// The first agent object of the list with that "sessionId".
    [[nodiscard]] std::optional<QJsonObject> claudeAgentRecord(const QString& sessionId);
    /// The tty of the session's agent when it is an interactive one.
    [[nodiscard]] std::optional<QString> claudeInteractiveAgentTTY(const QString& sessionId);
    /// The tty of the interactive agent of the session this one was resumed from, read from the
    /// command line of the session's background pseudo-terminal host.
    [[nodiscard]] std::optional<QString> ttyViaForkChain(const QString& sessionId);
    /// The process of the terminal-host session of a Superset pane.
    [[nodiscard]] std::optional<pid_t> supersetPanePID(const QString& paneId);
    /// The tty of the Superset pane with that title (status glyphs before it are ignored).
    [[nodiscard]] std::optional<QString> ttyForSupersetPaneName(const QString& title);
    [[nodiscard]] static bool directoryHasGitEntry(const QString& path);
    /// The tty of the one interactive Claude agent working in the project: in the directory
    /// itself, else inside it, else in its parent repository; none when that is ambiguous.
    [[nodiscard]] std::optional<QString> claudeInteractiveTTYForProject(const std::optional<QString>& projectPath);

private:
    [[nodiscard]] std::optional<QJsonArray> runAgentsList() const;
    [[nodiscard]] std::optional<QString> ttyOfProcess(pid_t pid) const;

    Dependencies m_deps;
    std::mutex m_agentsMutex;
    std::optional<QJsonArray> m_agents;
    QDateTime m_agentsFetchedAt;
};
