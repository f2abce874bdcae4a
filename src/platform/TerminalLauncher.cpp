/*
 * Opens a command in a new terminal window and reports which terminal device it got. Running tmux
 * servers are tried first, and tmux itself prints the device of the new window. If none takes the
 * command, the first desktop terminal found is started detached with a unique marker in its
 * environment, and the process table is polled until a process carrying that marker shows up on a
 * new terminal. Both routes wrap the command in the same small shell vector. The launcher keeps
 * its environment and wait limit unchanged between calls.
 */
#include "platform/TerminalLauncher.h"

#include "platform/Log.h"
#include "platform/ProcessRunner.h"
#include "platform/ProcessTable.h"
#include "platform/TmuxSockets.h"

#include <QDateTime>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QUuid>

#include <thread>
#include <unistd.h>

namespace ShellQuoting {

// Nothing can be escaped inside single quotes, so each quote closes the text, adds a double-quoted
// ' and opens it again: it's becomes 'it'"'"'s'. An empty text needs its '' or the shell would
// drop the argument.
QString singleQuoted(const QString& text)
{
    if (text.isEmpty())
        return QStringLiteral("''");
    QString quoted = text;
    quoted.replace(QLatin1String("'"), QLatin1String("'\"'\"'"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString commandLine(const QStringList& arguments)
{
    QStringList quoted;
    quoted.reserve(arguments.size());
    for (const QString& argument : arguments)
        quoted << singleQuoted(argument);
    return quoted.join(QLatin1Char(' '));
}

}  // namespace ShellQuoting

namespace {

using namespace std::chrono_literals;

// Set by startDesktopTerminal and looked for by waitForMarkedTTY.
const QString launchMarker = QStringLiteral("VESTIBROOK_LAUNCH_ID");

// Terminals run a lone command through a shell but exec a vector of several directly; this
// wrapper always makes several, so the command's words reach exec exactly as given.
QStringList execVector(const QStringList& command)
{
    // The word "sh" fills $0; without it the command's program name would land there and be
    // missing from "$@". With exec the command replaces the shell instead of running as its child.
    return QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c"), QStringLiteral("exec \"$@\""),
                       QStringLiteral("sh")} +
           command;
}

class LinuxTerminalLauncher final : public TerminalLauncher {
public:
    LinuxTerminalLauncher(QProcessEnvironment environment, std::chrono::milliseconds ttyWait)
        : m_environment(std::move(environment)), m_ttyWait(ttyWait)
    {
    }

    Result open(const Request& request) override
    {
        if (request.command.isEmpty())
            return {.error = QStringLiteral("no command to run")};
        // No value means that no tmux server opened a window, which leads to the desktop terminal
        // rather than to an error.
        if (auto result = openInTmux(request))
            return *result;
        return openInDesktopTerminal(request);
    }

private:
    // The default server first: it is the one a user's "tmux attach" reaches.
    [[nodiscard]] QStringList tmuxServers() const
    {
        QStringList sockets = TmuxSockets::serverSockets(TmuxSockets::socketDirectory(m_environment));
        // The partition is stable, so the other servers keep their order: a, default, work becomes
        // default, a, work.
        std::stable_partition(sockets.begin(), sockets.end(),
                              [](const QString& path) { return QFileInfo(path).fileName() == QLatin1String("default"); });
        return sockets;
    }

    [[nodiscard]] std::optional<Result> openInTmux(const Request& request) const
    {
        for (const QString& socket : tmuxServers()) {
            // -P with this format makes tmux print the new pane's tty, which is read from standard
            // output below.
            QStringList arguments{QStringLiteral("-S"), socket, QStringLiteral("new-window"), QStringLiteral("-P"),
                                  QStringLiteral("-F"), QStringLiteral("#{pane_tty}")};
            if (!request.workingDirectory.isEmpty())
                arguments << QStringLiteral("-c") << request.workingDirectory;
            // The window belongs to the tmux server, so the request's variables travel as -e
            // options; the environment set below is only that of the tmux client.
            for (const QString& variable : request.environment)
                arguments << QStringLiteral("-e") << variable;
            ProcessRequest tmux(QStringLiteral("tmux"), arguments + execVector(request.command));
            tmux.environment = m_environment;
            // The limit applies to each server tried, not to the whole loop.
            tmux.timeout = m_ttyWait;
            const ProcessResult result = ProcessRunner::run(tmux);
            const QString tty = QString::fromUtf8(result.standardOutput).trimmed();
            // A successful exit is not enough: output that is not a device path counts as a
            // failure, and the next server is tried.
            if (result.succeeded() && tty.startsWith(QLatin1String("/dev/")))
                return Result{.opened = true, .tty = tty, .route = QStringLiteral("tmux")};
            Log::realtime(QStringLiteral("tmux new-window failed socket=") + socket + QStringLiteral(" error=") +
                          QString::fromUtf8(result.standardError).trimmed());
        }
        return std::nullopt;
    }

    // kitty and wezterm are told the directory by option; x-terminal-emulator gets only -e and
    // relies on the working directory of the started process.
    [[nodiscard]] QStringList terminalArguments(const QString& route, const Request& request) const
    {
        if (route == QLatin1String("kitty"))
            return QStringList{QStringLiteral("--directory"), request.workingDirectory} + execVector(request.command);
        if (route == QLatin1String("wezterm"))
            return QStringList{QStringLiteral("start"), QStringLiteral("--cwd"), request.workingDirectory,
                               QStringLiteral("--")} +
                   execVector(request.command);
        return QStringList{QStringLiteral("-e")} + execVector(request.command);
    }

    [[nodiscard]] Result openInDesktopTerminal(const Request& request) const
    {
        // One of the two variables is enough, for X11 or for Wayland.
        if (m_environment.value(QStringLiteral("DISPLAY")).isEmpty() &&
            m_environment.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty())
            return {.error = QStringLiteral("no tmux server and no display to open a terminal on")};
        // Uses the launcher's own PATH. If that is empty, findExecutable falls back to the PATH of
        // this process.
        const QStringList searchPath = m_environment.value(QStringLiteral("PATH")).split(u':', Qt::SkipEmptyParts);
        for (const QString& route : {QStringLiteral("x-terminal-emulator"), QStringLiteral("kitty"), QStringLiteral("wezterm")}) {
            const QString program = QStandardPaths::findExecutable(route, searchPath);
            // The first program found decides the result; if it fails to start, the remaining ones
            // are not tried.
            if (!program.isEmpty())
                return startDesktopTerminal(route, program, request);
        }
        return {.error = QStringLiteral("no terminal program found (x-terminal-emulator, kitty, wezterm)")};
    }

    [[nodiscard]] Result startDesktopTerminal(const QString& route, const QString& program, const Request& request) const
    {
        const QString marker = QUuid::createUuid().toString(QUuid::WithoutBraces);
        QProcessEnvironment environment = m_environment;
        environment.insert(launchMarker, marker);
        // Splits at the first = only, so A=b=c sets A to b=c.
        for (const QString& variable : request.environment)
            environment.insert(variable.section(u'=', 0, 0), variable.section(u'=', 1));
        QProcess process;
        process.setProgram(program);
        process.setArguments(terminalArguments(route, request));
        process.setWorkingDirectory(request.workingDirectory);
        process.setProcessEnvironment(environment);
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        // Backdated by one second, so that a process whose recorded start lies slightly before
        // this clock reading still passes the start time test in waitForMarkedTTY.
        const QDateTime startedAt = QDateTime::currentDateTime().addSecs(-1);
        // Detached, so the terminal keeps running after the local QProcess object is destroyed.
        if (!process.startDetached())
            return {.route = route, .error = route + QStringLiteral(" could not be started")};
        // The terminal counts as opened even when no tty was found in time; `tty` is then absent.
        return {.opened = true, .tty = waitForMarkedTTY(marker, startedAt), .route = route};
    }

    // The terminal program may hand the command to a server it already runs, so the tty is found
    // by the marker the command inherited rather than by parentage.
    [[nodiscard]] std::optional<QString> waitForMarkedTTY(const QString& marker, const QDateTime& startedAt) const
    {
        // A steady clock keeps the wait right when the system time is changed.
        const auto deadline = std::chrono::steady_clock::now() + m_ttyWait;
        ProcessTable& table = *ProcessTable::system();
        // A terminal program started from a terminal inherits that one: it is not the new one.
        const auto own = table.process(::getpid());
        // Stays absent when this process has no terminal; the loop then excludes none, as it skips
        // processes without a tty first.
        const std::optional<QString> ownTTY = own ? own->tty : std::nullopt;
        while (true) {
            for (const ProcessInfo& process : table.snapshot(0ms)->processes) {
                // These tests come before the environment lookup, so that is done only for this
                // user's recent processes on another terminal.
                if (!process.tty || process.tty == ownTTY || process.uid != ::geteuid() || process.startTime < startedAt)
                    continue;
                const auto variables = table.environment(process.pid);
                // A process whose environment could not be had is passed over and looked at again
                // in the next round.
                if (variables && variables->value(launchMarker) == marker)
                    return process.tty;
            }
            // Tested after the scan, so even a wait of zero looks once.
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(100ms);
        }
    }

    QProcessEnvironment m_environment;
    std::chrono::milliseconds m_ttyWait;
};

}  // namespace

std::shared_ptr<TerminalLauncher> TerminalLauncher::system(QProcessEnvironment environment,
                                                           std::chrono::milliseconds ttyWait)
{
    // Each call makes a separate launcher with its own environment and limit.
    return std::make_shared<LinuxTerminalLauncher>(std::move(environment), ttyWait);
}
