// Opening commands in new terminals: a window of a tmux server of the test's own, and a stand-in
// desktop terminal program that hands the command to a pseudo-terminal of its own.
#include "platform/TerminalLauncher.h"

#include "platform/ProcessTable.h"

#include "support/EventLoop.h"
#include "support/TmuxServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

using namespace std::chrono_literals;

namespace {

// Every wait ends as soon as its condition holds; this only bounds a machine that is very loaded.
constexpr auto kGenerousLimit = 60s;

// Prints its arguments, directory and one variable, one per line, then waits to be read.
const QStringList reportingCommand{QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                   QStringLiteral("printf 'ARG[%s]\\nPWD[%s]\\nVAR[%s]\\n' \"$1\" \"$PWD\" \"$VB_TEST\"; sleep 30"),
                                   QStringLiteral("sh"), QStringLiteral("it's a \"test\"; $(touch x) *")};

// Finds the pane whose terminal device is the given tty, looking through all sessions of the
// server. A line such as "%3 /dev/pts/5" is split at its first space: the rest is compared and
// "%3" returned. Without a match the result is empty.
std::optional<QString> paneOfTTY(const TmuxServer& server, const QString& tty)
{
    const ProcessResult result = server.tmux({QStringLiteral("list-panes"), QStringLiteral("-a"), QStringLiteral("-F"),
                                              QStringLiteral("#{pane_id} #{pane_tty}")});
    for (const QString& line : QString::fromUtf8(result.standardOutput).split(u'\n'))
        if (line.section(u' ', 1) == tty)
            return line.section(u' ', 0, 0);
    return std::nullopt;
}

TEST(TerminalLauncherTest, ARunningTmuxServerGetsANewWindowRunningTheCommandWordForWord)
{
    TmuxServer server;
    // The server needs a running session to count as available, and the sleep keeps that session
    // alive during the test.
    ASSERT_TRUE(server.newSession({QStringLiteral("sleep"), QStringLiteral("60")}));
    QTemporaryDir folder;
    const TerminalLauncher::Result result = TerminalLauncher::system(server.environment(), kGenerousLimit)
                                                ->open({.command = reportingCommand,
                                                        .workingDirectory = folder.path(),
                                                        .environment = {QStringLiteral("VB_TEST=a b")}});
    ASSERT_TRUE(result.opened) << result.error.toStdString();
    EXPECT_EQ(result.route, QStringLiteral("tmux"));
    ASSERT_TRUE(result.tty);
    const auto pane = paneOfTTY(server, *result.tty);
    ASSERT_TRUE(pane) << "the tty is the new window's pane";
    // VAR is the last of the three lines printed, so once it shows, the argument and directory
    // lines have been printed too.
    const QString screen =
        server.waitForScreen(*pane, [](const QString& s) { return s.contains(QLatin1String("VAR[")); }, kGenerousLimit);
    // The "sh" in the command fills $0, which makes the awkward string $1. Its quotes, semicolon,
    // substitution and star must all arrive unchanged.
    EXPECT_TRUE(screen.contains(QStringLiteral("ARG[it's a \"test\"; $(touch x) *]"))) << screen.toStdString();
    EXPECT_TRUE(screen.contains(QStringLiteral("PWD[") + folder.path() + u']'));
    EXPECT_TRUE(screen.contains(QStringLiteral("VAR[a b]")));
    // The command's working directory is this folder, so a shell that expanded $(touch x) would
    // have created the file here.
    EXPECT_FALSE(QFile::exists(folder.filePath(QStringLiteral("x")))) << "no shell ever read the argument";
}

TEST(TerminalLauncherTest, WithoutTmuxOrADisplayNothingIsOpened)
{
    QTemporaryDir empty;
    // Starts out empty rather than as a copy of the system's environment, so no display variable
    // is set.
    QProcessEnvironment environment;
    // tmux looks for its socket below this directory; an empty one keeps a server already running
    // on the machine from being found.
    environment.insert(QStringLiteral("TMUX_TMPDIR"), empty.path());
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    const TerminalLauncher::Result result =
        TerminalLauncher::system(environment)->open({.command = {QStringLiteral("true")}, .workingDirectory = empty.path()});
    EXPECT_FALSE(result.opened);
    EXPECT_EQ(result.error, QStringLiteral("no tmux server and no display to open a terminal on"));
}

TEST(TerminalLauncherTest, ADesktopTerminalsTtyIsFoundFromTheProcessesItStarted)
{
    QTemporaryDir folder;
    // Like x-terminal-emulator: "-e" and the command; the command runs on a new pseudo-terminal.
    const QString terminal = folder.filePath(QStringLiteral("x-terminal-emulator"));
    QFile script(terminal);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // The script refuses any call whose first argument is not "-e", then drops that word. Python's
    // pty.spawn runs the remaining words on a new pseudo-terminal, so the command's tty differs
    // from any the launcher itself has.
    script.write("#!/bin/sh\n[ \"$1\" = -e ] || exit 2\nshift\n"
                 "exec python3 -c 'import pty, sys; pty.spawn(sys.argv[1:])' \"$@\"\n");
    // Writes out the buffered text and releases the file; Linux refuses to execute a file that is
    // still open for writing.
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // No tmux server has its socket in this folder, which leaves the desktop terminal as the way
    // to open the command.
    environment.insert(QStringLiteral("TMUX_TMPDIR"), folder.path());
    // The variable only has to be set: the script never connects to a display.
    environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":0"));
    // The folder comes first so that the script is found before an installed x-terminal-emulator;
    // the system directories are still needed for python3 and sh.
    environment.insert(QStringLiteral("PATH"), folder.path() + QStringLiteral(":/usr/bin:/bin"));
    // Marks this run's processes: with process id 4242 the token is "vb-launch-4242". Passed after
    // the -c text it becomes $0, so it shows in the argument list without changing what the shell
    // runs.
    const QString token = QStringLiteral("vb-launch-%1").arg(QCoreApplication::applicationPid());
    const TerminalLauncher::Result result = TerminalLauncher::system(environment, kGenerousLimit)->open(
        {.command = {QStringLiteral("/bin/sh"), QStringLiteral("-c"), QStringLiteral("sleep 20"), token}, .workingDirectory = folder.path()});

    // The terminal starts the command on its own time: a loaded machine may take a while.
    std::optional<ProcessInfo> started;
    // The Python process carries the token among its arguments as well, so a match must also have
    // a tty. If several processes qualify, the last one in the snapshot is kept.
    const auto commandRuns = [&] {
        for (const ProcessInfo& process : ProcessTable::system()->snapshot(0ms)->processes)
            if (process.arguments.contains(token) && process.tty)
                started = process;
        return started.has_value();
    };
    // Must stop the test on failure, because the lines below read the process found here.
    ASSERT_TRUE(waitUntil(commandRuns, 30s)) << "the command ran";
    ::kill(started->pid, SIGTERM);
    EXPECT_TRUE(result.opened);
    EXPECT_EQ(result.route, QStringLiteral("x-terminal-emulator"));
    EXPECT_EQ(result.tty, started->tty);
    EXPECT_NE(result.tty, std::nullopt);
}

}  // namespace
