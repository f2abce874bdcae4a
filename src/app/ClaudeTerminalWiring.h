#pragma once

#include <memory>

class ClaudeTerminalSessions;
class SessionTerminalResolver;
class TerminalInputDriver;
class TerminalInputInjector;
class TerminalLauncher;

/// The phone's Claude sessions in new terminals, over the real terminals, process table and
/// files: opened through `launcher` (else in the terminal host of `injector`), found again
/// through `resolver`, and typed into and read through `driver`. `resolver` is asked only
/// while a prompt runs, so it may be made after the sessions; it and `injector` outlive them.
[[nodiscard]] std::shared_ptr<ClaudeTerminalSessions> makeClaudeTerminalSessions(
    TerminalInputInjector& injector, std::shared_ptr<TerminalInputDriver> driver, SessionTerminalResolver& resolver,
    std::shared_ptr<TerminalLauncher> launcher);
