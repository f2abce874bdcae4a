#pragma once

#include "terminal/TerminalInputServices.h"

#include <QString>

#include <memory>

class TerminalInputInjector;
class TerminalKeyCommands;
class TerminalModelSelection;
class TerminalTyping;
class TuiStateCapture;

/// Types prompts, keys and question answers into an agent's terminal and reads the screen for
/// their effect, for the remote routes and the island. It builds its parts, in the order they
/// lean on each other, over one injector and one set of services, and hands out those its
/// callers use; each owns one concern: `TuiStateCapture` (the screen after input and what
/// reaches the phone), `TerminalTyping` (the delivery table, prompts and the sessions whose
/// input line may hold stray text), `QuestionAnswerInput` (an answer's keys and the check that
/// the agent took them, reached through the key commands), `TerminalKeyCommands` (the phone's
/// and the island's key commands) and `TerminalModelSelection` (model and effort changes).
/// Every operation blocks its thread (captures, typing, pauses) and runs off the main thread,
/// where captures are refused.
class TerminalInputDriver final {
public:
    /// Types and reads through `injector`, which outlives the driver; `services` is complete.
    TerminalInputDriver(TerminalInputInjector& injector, TerminalInputServices services);
    ~TerminalInputDriver();
    Q_DISABLE_COPY_MOVE(TerminalInputDriver)

    [[nodiscard]] TuiStateCapture& screen();
    [[nodiscard]] TerminalTyping& typing();
    [[nodiscard]] TerminalKeyCommands& keyCommands();
    [[nodiscard]] TerminalModelSelection& models();
    /// Appends a line to the realtime log.
    void realtimeLog(const QString& line) const;

private:
    class Private;
    std::unique_ptr<Private> d;
};
