#pragma once

#include "session/SessionTypes.h"

#include <QString>

#include <optional>
#include <sys/types.h>

class ProcessTable;
struct ProcessSnapshot;

// Whether a remembered terminal still runs its session's agent, from the process table.
// Reads /proc: call it off the main thread.
namespace TerminalLiveness {

/// An agent process of the session on its terminal, working in its directory (or below) and in
/// its process group; a process in another group still counts for a multiplexer pane.
[[nodiscard]] bool isTerminalProcessAlive(const TerminalSessionInfo& info, ProcessTable& processes);

/// Whether the agent has command-line markers of its own to be told apart by (Claude, Codex,
/// OpenCode); the others cannot be found on a terminal.
[[nodiscard]] bool isRecognisableAgent(const std::optional<ConversationReader::AgentType>& agent);

/// Any live process of the session's agent on its terminal, whatever its folder and group (the
/// folder a session reports moves with its shell, and its hooks run in groups of their own),
/// started before the session's last hook.
[[nodiscard]] bool hasAgentOnTerminal(const TerminalSessionInfo& info, const ProcessSnapshot& processes);

/// The process works in `directory` or below it; true for an absent or empty directory.
[[nodiscard]] bool processWorkingDirectoryMatches(ProcessTable& processes, pid_t pid,
                                                  const std::optional<QString>& directory);

}  // namespace TerminalLiveness
