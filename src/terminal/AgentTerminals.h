#pragma once

#include "terminal/ScreenMatching.h"

#include <QList>
#include <QSet>
#include <QString>

#include <optional>
#include <sys/types.h>

class ProcessTable;

/// The terminals agent command-line programs run in, read from the process table: the one a
/// session runs in, and every one an agent runs in. Only this user's processes count, so another
/// user's process can never claim a session. Reads /proc: never on the main thread.
namespace AgentTerminals {

/// Lower-case executable names that count as the agent the hint names (any letter case); every
/// agent's names for no hint or an unknown one.
[[nodiscard]] QSet<QString> agentProcessNames(const std::optional<QString>& hint);
/// Whether a command line runs an agent: its executable is one of `names` and, for a Codex or
/// Claude hint (lower-case), it runs that agent's program; an MCP server never counts.
[[nodiscard]] bool isAgentCLIProcess(const QString& commandLine, const QSet<QString>& names, const QString& lowerHint);

/// The process's working directory (standardised), else the PWD its environment started with.
[[nodiscard]] std::optional<QString> processWorkingDirectory(ProcessTable& table, pid_t pid);
/// The process works in the project directory, or below it unless the project is the home
/// folder or the root; true for no project.
[[nodiscard]] bool processWorksInProject(ProcessTable& table, pid_t pid, const std::optional<QString>& projectPath);
/// The terminal ("/dev/pts/3" or "pts/3") runs this user's agent process working in the project.
[[nodiscard]] bool ttyRunsAgentInProject(ProcessTable& table, const QString& tty, const std::optional<QString>& projectPath,
                                         const std::optional<QString>& agent);
/// The terminals, each once, on which this user's agent process works in the project directory
/// (or below it, as processWorksInProject allows).
[[nodiscard]] QStringList agentTerminalsInProject(ProcessTable& table, const QString& projectPath,
                                                  const std::optional<QString>& agent);
/// The terminal runs a Claude process that is not an MCP server.
[[nodiscard]] bool ttyRunsClaude(ProcessTable& table, const QString& tty);

struct SessionLookup {
    QString sessionId;
    std::optional<QString> projectPath{};
    std::optional<QString> agent{};  ///< a display name ("Claude", "Codex") or none
    std::optional<QString> sessionFile{};
    /// Whether an agent working in the project directory may stand for the session.
    bool allowCwdMatch = false;
};
/// The terminal ("/dev/...") of the agent process of the session: the one whose command line
/// names the session, else the one holding its transcript open, else (when allowed) the one
/// working in its project directory, when that is one terminal.
[[nodiscard]] std::optional<QString> findTTYDirect(ProcessTable& table, const SessionLookup& lookup);

/// One entry per terminal and agent ("claude" or "codex") with the process's working directory,
/// in process order; `includeEveryTerminal` adds a "codex" entry for each other terminal too.
[[nodiscard]] QList<SweptTerminal> runningAgentTerminals(ProcessTable& table, bool includeEveryTerminal);

}  // namespace AgentTerminals
