#pragma once

#include "session/SessionTypes.h"

#include <QString>

#include <optional>
#include <sys/types.h>

class ProcessTable;

// Whether a remembered terminal still runs its session's agent, from the process table.
// Reads /proc: call it off the main thread.
namespace TerminalLiveness {

/// An agent process of the session on its terminal, working in its directory (or below) and in
/// its process group; a process in another group still counts for a multiplexer pane.
[[nodiscard]] bool isTerminalProcessAlive(const TerminalSessionInfo& info, ProcessTable& processes);

/// The process works in `directory` or below it; true for an absent or empty directory.
[[nodiscard]] bool processWorkingDirectoryMatches(ProcessTable& processes, pid_t pid,
                                                  const std::optional<QString>& directory);

}  // namespace TerminalLiveness
