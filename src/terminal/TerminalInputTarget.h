#pragma once

#include <QString>

#include <optional>

/// The terminal a delivery types into: the session it belongs to, its tty, and the foreground
/// process group of the agent that must still own it when the keys go in (none: not known).
struct TerminalInputTarget {
    QString sessionId;
    QString tty;
    std::optional<int> agentProcessGroup;
};
