#pragma once

#include "terminal/TimedCache.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

class Clock;
class ProcessTable;
class TtyOwnership;

/// What the shells on a tty were started with: their environment variables (the pane ids and
/// sockets terminals announce there) and their working directory, each remembered for 30 s
/// under its own lock; and where a terminal's command-line tool is installed.
class TerminalEnvironment final {
public:
    /// `environment` is the application's own (PATH).
    TerminalEnvironment(TtyOwnership& ownership, ProcessTable& processes, Clock& clock,
                        QProcessEnvironment environment);

    /// A variable of the environment of the processes on the tty.
    [[nodiscard]] std::optional<QString> value(const QString& tty, const QString& key);
    /// Working directory of the tty's shell.
    [[nodiscard]] std::optional<QString> workingDirectory(const QString& tty);
    /// The first executable of the candidates, else `name` on the application's PATH.
    [[nodiscard]] std::optional<QString> findCLI(const QString& name, const QStringList& candidates) const;

private:
    TtyOwnership& m_ownership;
    ProcessTable& m_processes;
    Clock& m_clock;
    const QProcessEnvironment m_environment;
    TimedCache<std::optional<QString>> m_valueCache;
    TimedCache<std::optional<QString>> m_workingDirectoryCache;
};
