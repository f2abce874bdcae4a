#pragma once

#include "terminal/TerminalInjectionResult.h"

#include <QString>

#include <chrono>
#include <functional>

class ProcessTable;
class TtyDevice;

/// Direct tty input: bytes pushed into the terminal's input queue as if typed, and the guard
/// that refuses a tty whose foreground has moved on from the agent that asked.
class DirectTtyInput final {
public:
    using Pause = std::function<void(std::chrono::milliseconds)>;

    /// `pause` blocks the calling thread.
    DirectTtyInput(TtyDevice& ttys, ProcessTable& processes, Pause pause);

    [[nodiscard]] TerminalInjectionResult write(const QString& tty, const QString& text);
    /// Tries twice more, after 50 and 100 ms, while nothing reached the terminal.
    [[nodiscard]] TerminalInjectionResult writeWithRetry(const QString& tty, const QString& text);
    [[nodiscard]] bool foregroundProcessGroupMatches(int expected, const QString& tty);

private:
    TtyDevice& m_ttys;
    ProcessTable& m_processes;
    const Pause m_pause;
};
