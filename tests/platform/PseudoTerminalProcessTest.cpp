/*
 * Starts real programs on a pseudo-terminal of their own and checks what they write, how they end
 * and that waits keep to their deadlines. The step-by-step tests start a child, read from it and
 * then ask for its exit status, while run() does all of this in one call and reports progress
 * through callbacks. Output passes through the terminal, so a newline from the child arrives as
 * "\r\n".
 */
#include "platform/PseudoTerminalProcess.h"

#include <csignal>

#include <gtest/gtest.h>

namespace {

std::unique_ptr<PseudoTerminalProcess> startShell(const QString& script, const QStringList& arguments = {})
{
    // The "sh" after the script becomes $0, so the caller's arguments begin at $1 and "$@" expands
    // to exactly those.
    PseudoTerminalProcess::Launch launch{.program = QStringLiteral("/bin/sh"),
                                         .arguments = QStringList{QStringLiteral("-c"), script, QStringLiteral("sh")} +
                                                      arguments,
                                         .workingDirectory = QStringLiteral("/tmp"),
                                         .environment = QProcessEnvironment::systemEnvironment()};
    auto started = PseudoTerminalProcess::start(launch);
    if (const auto* error = std::get_if<QString>(&started)) {
        // ASSERT macros cannot be used in a function that returns a value, so the failure is
        // recorded here and the caller checks for null.
        ADD_FAILURE() << error->toStdString();
        return nullptr;
    }
    return std::move(std::get<std::unique_ptr<PseudoTerminalProcess>>(started));
}

/// Everything the child writes until nothing holds its terminal, within five seconds.
QByteArray readToEnd(PseudoTerminalProcess& process)
{
    QByteArray output;
    // One deadline covers all the reads together. The loop stops at a time-out as it does at the
    // end, so a caller gets whatever had arrived.
    const QDeadlineTimer deadline(5000);
    while (process.read(output, deadline) == PseudoTerminalProcess::ReadStatus::data) {
    }
    return output;
}

TEST(PseudoTerminalProcessTest, TheChildRunsOnItsOwnTerminalWithItsArgumentsUntouched)
{
    // A failed check breaks the && chain and cuts the output short, but exit 3 still runs, so it
    // is the output that proves the checks passed.
    auto process = startShell(QStringLiteral("test -t 0 && test -t 1 && tty && pwd && printf '%s|' \"$@\"; exit 3"),
                              {QStringLiteral("--not-an-option"), QStringLiteral("a b")});
    ASSERT_TRUE(process);
    EXPECT_TRUE(process->slaveName().startsWith("/dev/pts/"));
    const QString output = QString::fromUtf8(readToEnd(*process));
    EXPECT_TRUE(output.contains(process->slaveName())) << output.toStdString();
    EXPECT_TRUE(output.contains("/tmp\r\n--not-an-option|a b|")) << output.toStdString();
    EXPECT_EQ(process->waitForExit(QDeadlineTimer(5000)), 3);
}

TEST(PseudoTerminalProcessTest, EveryWaitEndsAtItsDeadlineAndASilentChildCanBeEnded)
{
    auto process = startShell(QStringLiteral("sleep 30"));
    ASSERT_TRUE(process);
    QByteArray output;
    EXPECT_EQ(process->read(output, QDeadlineTimer(100)), PseudoTerminalProcess::ReadStatus::timedOut);
    EXPECT_EQ(process->waitForExit(QDeadlineTimer(100)), std::nullopt);
    process->terminate();
    EXPECT_EQ(process->read(output, QDeadlineTimer(5000)), PseudoTerminalProcess::ReadStatus::ended);
    // A child ended by a signal is reported the way shells do it: 128 plus the signal number, so
    // 128 + 15 = 143 here.
    EXPECT_EQ(process->waitForExit(QDeadlineTimer(5000)), 128 + SIGTERM);
}

TEST(PseudoTerminalProcessTest, AWholeRunEndsAChildThatOutlivesItsLimitAndKeepsItsOutput)
{
    QStringList events;
    const PseudoTerminalProcess::Run run = PseudoTerminalProcess::run(
        {.program = QStringLiteral("/bin/sh"),
         .arguments = {QStringLiteral("-c"), QStringLiteral("echo started; exec sleep 30")},
         .environment = QProcessEnvironment::systemEnvironment()},
        std::chrono::milliseconds(300),
        [&](const PseudoTerminalProcess& process) { events << "started " + process.slaveName().left(9); },
        [&](const QByteArray& bytes) { events << "output " + QString::fromUtf8(bytes).trimmed(); },
        [&] { events << "ending"; });
    // Only the first nine characters, "/dev/pts/", are kept from the terminal's name, because the
    // number after them differs from run to run.
    EXPECT_EQ(events, QStringList({"started /dev/pts/", "output started", "ending"}));
    EXPECT_TRUE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 128 + SIGTERM);
    EXPECT_EQ(run.output, "started\r\n");
}

TEST(PseudoTerminalProcessTest, AProgramThatCannotRunExits127)
{
    PseudoTerminalProcess::Launch launch{.program = QStringLiteral("/nonexistent/codex")};
    auto started = PseudoTerminalProcess::start(launch);
    // Starting succeeds although the program does not exist; the failure shows up only as the
    // child's exit status.
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<PseudoTerminalProcess>>(started));
    auto& process = *std::get<std::unique_ptr<PseudoTerminalProcess>>(started);
    EXPECT_EQ(process.waitForExit(QDeadlineTimer(5000)), 127);
}

}  // namespace
