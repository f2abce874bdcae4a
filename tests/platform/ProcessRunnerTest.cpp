/*
 * Runs real programs from /bin and checks what one blocking call hands back: whether the child
 * started or hit its time limit, its exit code and both output streams. Each test gives the
 * program and its arguments as separate strings.
 */
#include "platform/ProcessRunner.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(ProcessRunnerTest, CollectsOutputAndExitCode)
{
    const auto r = ProcessRunner::run({QStringLiteral("/bin/sh"),
                                       {QStringLiteral("-c"), QStringLiteral("echo out; echo err >&2; exit 3")}});
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_FALSE(r.succeeded());
    EXPECT_EQ(r.standardOutput, "out\n");
    EXPECT_EQ(r.standardError, "err\n");
}

TEST(ProcessRunnerTest, ArgumentsAreNeverParsedByAShell)
{
    // One argument goes in and echo prints it back; a shell would have run id and split the text
    // at the semicolon.
    ProcessRequest request{QStringLiteral("/bin/echo"), {QStringLiteral("$(id); rm -rf /")}};
    const auto r = ProcessRunner::run(request);
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.standardOutput, "$(id); rm -rf /\n");
}

TEST(ProcessRunnerTest, OutputLargerThanAPipeIsReadWhileTheChildRuns)
{
    // A Linux pipe holds 64 KiB by default, so head blocks in its write unless the runner reads
    // before the child exits.
    ProcessRequest request{QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("head -c 3000000 /dev/zero")}};
    request.timeout = 10s;
    const auto r = ProcessRunner::run(request);
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.standardOutput.size(), 3000000);
}

TEST(ProcessRunnerTest, StandardInputIsPassed)
{
    ProcessRequest request{QStringLiteral("/bin/cat"), {}};
    request.standardInput = "hello";
    EXPECT_EQ(ProcessRunner::run(request).standardOutput, "hello");
}

TEST(ProcessRunnerTest, TimeLimitEndsTheChildAndWhatItStarted)
{
    // The grandchild writes a marker if it survives the time-out.
    ProcessRequest request{QStringLiteral("/bin/sh"),
                           {QStringLiteral("-c"), QStringLiteral("(sleep 1; echo alive) & sleep 30")}};
    // 200 ms ends before the grandchild's one-second sleep; it has inherited the output pipe, so
    // it has to be ended as well as the shell.
    request.timeout = 200ms;
    const auto r = ProcessRunner::run(request);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.succeeded());
    EXPECT_FALSE(r.standardOutput.contains("alive"));
}

TEST(ProcessRunnerTest, MissingProgramIsReportedAsNotStarted)
{
    const auto r = ProcessRunner::run({QStringLiteral("/nonexistent/tool"), {}});
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.succeeded());
}
