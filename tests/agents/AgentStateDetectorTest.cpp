/*
 * Feeds log lines and start and stop calls to an AgentStateDetector and checks the status updates
 * that come out of its callback. The fixture hands the detector a FakeClock, so time moves only
 * when a test advances it, and gathers the updates in a list that take() returns and empties. A
 * check therefore sees just what happened since the last take(), which makes the order of the
 * calls part of each test. The table test at the end works on the message sanitizer alone and
 * needs no detector.
 */
#include "agents/AgentStateDetector.h"

#include "support/FakeClock.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

class AgentStateDetectorTest : public ::testing::Test {
protected:
    AgentStateDetectorTest() : clock(std::make_shared<FakeClock>()), detector(clock)
    {
        // Updates are appended in the order they are sent, so u[1] in a test is the second one
        // since the last take().
        detector.onStatusUpdate = [this](const StatusUpdate& u) { updates.append(u); };
    }

    // Every update so far, and forgets them.
    QList<StatusUpdate> take() { return std::exchange(updates, {}); }

    StatusUpdate expected(AgentStatus status, const QString& sessionId, std::optional<QString> details = std::nullopt)
    {
        // The time is read when this is called, so the check must come before the clock moves on
        // again. An update sent by a timer matches because the check follows straight after the
        // advance that fired it.
        return StatusUpdate{Agent::claude, sessionId, status, std::move(details), std::nullopt, clock->now()};
    }

    // Must stay above detector: members are initialised in declaration order, and detector is
    // built from clock.
    std::shared_ptr<FakeClock> clock;
    AgentStateDetector detector;
    QList<StatusUpdate> updates;
};

}  // namespace

TEST_F(AgentStateDetectorTest, BlockedLineThenOrdinaryLineThenRecoveryTimer)
{
    detector.agentStarted(Agent::claude);
    auto u = take();
    ASSERT_EQ(u.size(), 1);
    // The detector makes up the id, so it can only be read from the first update; the later
    // updates of the run must repeat it.
    const QString run = u[0].sessionId;
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
                    .match(run).hasMatch()) << run.toStdString();
    EXPECT_EQ(u[0], expected(AgentStatus::running, run));

    detector.processLogLine(QStringLiteral("  ERROR: disk full\t\n"), Agent::claude);
    EXPECT_EQ(take(), QList{expected(AgentStatus::blocked, run, QStringLiteral("ERROR: disk full"))});

    detector.processLogLine(QStringLiteral("writing file"), Agent::claude);
    EXPECT_EQ(take(), QList{expected(AgentStatus::running, run)});

    // Blocked again and then quiet: 60 s later it recovers by itself, once.
    detector.processLogLine(QStringLiteral("Rate limited, retrying"), Agent::claude);
    EXPECT_EQ(take().size(), 1);
    // 59 s and then 1 s more test both sides of the limit: nothing may come before 60 s, and the
    // update must come at 60 s.
    clock->advance(59s);
    EXPECT_TRUE(take().isEmpty());
    clock->advance(1s);
    EXPECT_EQ(take(), QList{expected(AgentStatus::running, run, QStringLiteral("Auto-recovered from blocked"))});
    // Two more full delays show that the timer does not repeat.
    clock->advance(120s);
    EXPECT_TRUE(take().isEmpty());
    EXPECT_EQ(detector.status(Agent::claude), AgentStatus::running);
}

TEST_F(AgentStateDetectorTest, LeavingBlockedCancelsTheRecovery)
{
    detector.agentStarted(Agent::claude);
    const QString run = take()[0].sessionId;

    // A second blocked line while blocked is fresh output: back to running, not blocked again.
    detector.processLogLine(QStringLiteral("waiting for input"), Agent::claude);
    detector.processLogLine(QStringLiteral("Permission denied (publickey)"), Agent::claude);
    auto u = take();
    ASSERT_EQ(u.size(), 2);
    EXPECT_EQ(u[1], expected(AgentStatus::running, run));
    // A timer left over from the blocked state could send a recovery for a state the agent has
    // already left.
    EXPECT_EQ(clock->activeTimers(), 0);

    // Blocked, then done: the timer is gone and the agent stays done.
    detector.processLogLine(QStringLiteral("approval required for rm"), Agent::claude);
    detector.processLogLine(QStringLiteral("Task finished in 3s"), Agent::claude);
    u = take();
    ASSERT_EQ(u.size(), 2);
    EXPECT_EQ(u[1], expected(AgentStatus::done, run, QStringLiteral("Task finished in 3s")));
    clock->advance(60s);
    EXPECT_TRUE(take().isEmpty());

    // Done ignores every line, blocked ones too, until the next start or stop.
    detector.processLogLine(QStringLiteral("error: again"), Agent::claude);
    detector.processLogLine(QStringLiteral("done"), Agent::claude);
    EXPECT_TRUE(take().isEmpty());
    EXPECT_EQ(detector.status(Agent::claude), AgentStatus::done);
}

TEST_F(AgentStateDetectorTest, StartAndStopCarryTheRunsSessionId)
{
    // An agent that was never started has no status at all, which is not the same as idle: its
    // lines are ignored, while lines after a stop still count.
    detector.processLogLine(QStringLiteral("error: never started"), Agent::codex);
    EXPECT_TRUE(take().isEmpty());
    EXPECT_FALSE(detector.status(Agent::codex).has_value());

    detector.agentStarted(Agent::claude);
    const QString first = take()[0].sessionId;
    detector.processLogLine(QStringLiteral("error: x"), Agent::claude);
    // Throws away the blocked update, so that the next take() holds only what the stop sends.
    take();
    detector.agentStopped(Agent::claude);
    EXPECT_EQ(take(), QList{expected(AgentStatus::idle, first)});
    EXPECT_EQ(clock->activeTimers(), 0) << "a stop cancels the recovery timer";

    // Lines while idle are still watched: a done line moves an idle agent to done.
    detector.processLogLine(QStringLiteral("completed successfully"), Agent::claude);
    auto u = take();
    ASSERT_EQ(u.size(), 1);
    EXPECT_EQ(u[0].status, AgentStatus::done);
    EXPECT_NE(u[0].sessionId, first) << "without a run, each update gets a fresh id";

    detector.agentStarted(Agent::claude);
    u = take();
    ASSERT_EQ(u.size(), 1);
    EXPECT_EQ(u[0].status, AgentStatus::running);
    EXPECT_NE(u[0].sessionId, first);
}

TEST(AgentStateDetectorSanitizeTest, Details)
{
    // Control characters and line separators are removed, not replaced by a space, and the rest is
    // cut to 500 characters. In the last row 499 letters and one flag make 500, although the flag
    // takes four UTF-16 units: the kept QString is 503 units long and only the zz goes.
    const struct {
        QString input;
        QString expected;
    } cases[] = {
        {QString(600, QLatin1Char('x')), QString(500, QLatin1Char('x'))},
        {QStringLiteral("a\tb\tc"), QStringLiteral("abc")},
        {QStringLiteral(" \t\n "), QString()},
        {QStringLiteral("one\r\ntwo\u2028three\u0085four\x0bx"), QStringLiteral("onetwothreefourx")},
        {QStringLiteral("keeps  inner  spaces"), QStringLiteral("keeps  inner  spaces")},
        // Whole characters: 499 letters and a flag keep the flag whole.
        {QString(499, QLatin1Char('a')) + QStringLiteral("\U0001F1E9\U0001F1EAzz"),
         QString(499, QLatin1Char('a')) + QStringLiteral("\U0001F1E9\U0001F1EA")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AgentStateDetector::sanitizeStatusMessage(c.input), c.expected) << c.input.toStdString();
}
