#pragma once

#include "support/TmuxServer.h"
#include "terminal/TerminalInputDriver.h"
#include "terminal/TerminalInputInjector.h"

#include <memory>

/// Typing into and reading the panes of a test's private tmux server, as the app does.
namespace TmuxInput {

[[nodiscard]] inline std::unique_ptr<TerminalInputInjector> injector(const TmuxServer& server)
{
    auto dependencies = TerminalInputInjector::Dependencies::system();
    dependencies.environment = server.environment();
    return std::make_unique<TerminalInputInjector>(std::move(dependencies));
}

/// The system's driver dependencies, typing and reading screens through `injector`.
[[nodiscard]] inline TerminalInputDriver::Dependencies driverDependencies(TerminalInputInjector& injector)
{
    auto dependencies = TerminalInputDriver::Dependencies::system();
    dependencies.injector = &injector;
    dependencies.captureScreen = [&injector](const QString& tty) -> std::optional<QString> {
        const auto snapshot = injector.captureVisibleScreen(tty, 0);
        return snapshot ? std::optional(snapshot->text) : std::nullopt;
    };
    return dependencies;
}

}  // namespace TmuxInput
