#pragma once

#include "platform/ProcessTable.h"
#include "support/FakeWorkspace.h"
#include "support/TmuxServer.h"
#include "terminal/TerminalInputDriver.h"
#include "terminal/TerminalAppTargets.h"
#include "terminal/TerminalInputInjector.h"
#include "terminal/TerminalScreenReader.h"

#include <QFile>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

/// Typing into and reading the panes of a test's private tmux server, as the app does.
namespace TmuxInput {

[[nodiscard]] inline std::unique_ptr<TerminalInputInjector> injector(
    const TmuxServer& server, std::shared_ptr<Workspace> workspace = std::make_shared<FakeWorkspace>())
{
    auto dependencies = TerminalInputInjector::Dependencies::system(std::move(workspace));
    dependencies.environment = server.environment();
    return std::make_unique<TerminalInputInjector>(std::move(dependencies));
}

/// The process group in the foreground of `tty`: the agent's, while it runs there.
[[nodiscard]] inline std::optional<int> foregroundGroup(const QString& tty)
{
    for (const ProcessInfo& process : ProcessTable::system()->snapshot(std::chrono::milliseconds(0))->onTerminal(tty))
        if (process.terminalForegroundGroup)
            return int(*process.terminalForegroundGroup);
    return std::nullopt;
}

/// The lines of one kind ("KEY", "ANSWER") that a stand-in agent wrote to its log, without the word.
[[nodiscard]] inline QStringList loggedLines(const QString& logPath, const QString& kind)
{
    QFile file(logPath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines;
    for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n'))
        if (line.startsWith(kind + u' '))
            lines << line.mid(kind.size() + 1);
    return lines;
}

}  // namespace TmuxInput
