/*
 * Checks how ProcessMonitor turns a list of running applications and launch or terminate notices
 * into agent start and stop callbacks. A fake workspace supplies the applications and a fake clock
 * sets off the periodic scans, so no real process or waiting is involved. Scans report differences
 * from the tracked names, while notices are reported one by one. The callbacks write to an event
 * list that the tests empty after each step.
 */
#include "agents/ProcessMonitor.h"

#include "support/FakeClock.h"
#include "support/FakeWorkspace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

RunningApplication app(pid_t pid, const QString& exe)
{
    return FakeWorkspace::app(pid, exe);
}

// The fixture shares the workspace and clock with the monitor, so a test can change what the
// monitor sees after it was built.
class ProcessMonitorTest : public ::testing::Test {
protected:
    ProcessMonitorTest()
        : workspace(std::make_shared<FakeWorkspace>()), clock(std::make_shared<FakeClock>()), monitor(workspace, clock)
    {
        monitor.onAgentStarted = [this](Agent a) { events.append(QStringLiteral("start ") + Agents::rawValue(a)); };
        monitor.onAgentStopped = [this](Agent a) { events.append(QStringLiteral("stop ") + Agents::rawValue(a)); };
    }

    // Returns the events and leaves the list empty, so each expectation covers only what happened
    // since the previous call.
    QStringList take() { return std::exchange(events, {}); }

    std::shared_ptr<FakeWorkspace> workspace;
    std::shared_ptr<FakeClock> clock;
    ProcessMonitor monitor;
    QStringList events;
};

}  // namespace

TEST_F(ProcessMonitorTest, FirstScanReportsRunningAgentsAndRescansReportOnlyChanges)
{
    // Only the file name of the executable counts, and it must match exactly: "Claude" and
    // "claude-code" are passed over, as is an application with an empty path.
    workspace->setApplications({app(10, QStringLiteral("/usr/bin/firefox")), app(11, QStringLiteral("/opt/codex/codex")),
                                app(12, QStringLiteral("/usr/bin/Claude")), app(13, QStringLiteral("/usr/bin/claude-code")),
                                app(14, {})});
    monitor.startMonitoring();
    EXPECT_THAT(take(), ElementsAre("start codex")) << "other case and longer names are not agents";
    clock->advance(30s);
    clock->advance(30s);
    EXPECT_THAT(take(), IsEmpty());

    // Between scans one agent ends and three start: starts first, in declaration order.
    workspace->setApplications({app(20, QStringLiteral("/bin/droid")), app(21, QStringLiteral("/bin/aider")),
                                app(22, QStringLiteral("/bin/claude"))});
    // Captured inside the first callback to show that the whole tracked set is replaced before
    // anything is reported: codex is already gone and all three new names are in.
    QSet<QString> trackedAtFirstCallback;
    monitor.onAgentStarted = [&](Agent a) {
        if (trackedAtFirstCallback.isEmpty())
            trackedAtFirstCallback = monitor.trackedProcessNames();
        events.append(QStringLiteral("start ") + Agents::rawValue(a));
    };
    clock->advance(30s);
    EXPECT_THAT(take(), ElementsAre("start claude", "start aider", "start droid", "stop codex"));
    EXPECT_EQ(trackedAtFirstCallback, (QSet<QString>{"claude", "aider", "droid"}));

    // An empty list says nothing about the agents.
    workspace->setApplications({});
    // If an empty list were taken at its word, this scan would report three stops.
    clock->advance(30s);
    EXPECT_THAT(take(), IsEmpty());
    EXPECT_EQ(monitor.trackedProcessNames(), (QSet<QString>{"claude", "aider", "droid"}));
}

TEST_F(ProcessMonitorTest, NoticesReportEveryLaunchAndTerminate)
{
    monitor.startMonitoring();
    const auto claude = app(30, QStringLiteral("/usr/local/bin/claude"));
    workspace->launch(claude);
    // A second process with a tracked name is still reported, unlike in a scan, which compares
    // names. The gemini notice below likewise yields a stop although gemini was never tracked.
    workspace->noticeLaunch(app(31, QStringLiteral("/usr/local/bin/claude")));
    workspace->noticeTerminate(app(32, QStringLiteral("/usr/bin/gemini")));
    workspace->launch(app(33, QStringLiteral("/usr/bin/konsole")));
    workspace->noticeLaunch(app(34, {}));
    EXPECT_THAT(take(), ElementsAre("start claude", "start claude", "stop gemini"));
    EXPECT_EQ(monitor.trackedProcessNames(), QSet<QString>{"claude"});

    // Names are tracked, not processes, so this one notice removes "claude" although the launch
    // noticed with pid 31 had no matching end.
    workspace->terminate(claude);
    EXPECT_THAT(take(), ElementsAre("stop claude"));
    EXPECT_TRUE(monitor.trackedProcessNames().isEmpty());
}

TEST_F(ProcessMonitorTest, RestartKeepsTrackedNamesAndStopDetaches)
{
    workspace->setApplications({app(40, QStringLiteral("/bin/opencode"))});
    monitor.startMonitoring();
    // The second start finds opencode already tracked, so it is reported once and not twice.
    monitor.startMonitoring();
    EXPECT_THAT(take(), ElementsAre("start opencode"));

    monitor.stopMonitoring();
    EXPECT_FALSE(workspace->isObserved());
    // kiro starts while nothing is observed and no timer runs, so it goes unreported. The later
    // start picks it up from the workspace's list.
    workspace->launch(app(41, QStringLiteral("/bin/kiro")));
    clock->advance(60s);
    EXPECT_THAT(take(), IsEmpty());
    EXPECT_EQ(clock->activeTimers(), 0);

    // Tracking goes on without callbacks.
    monitor.onAgentStarted = nullptr;
    monitor.startMonitoring();
    EXPECT_EQ(monitor.trackedProcessNames(), (QSet<QString>{"opencode", "kiro"}));
}

TEST(ProcessMonitorLifetimeTest, DestroyedMonitorLeavesTheWorkspace)
{
    auto workspace = std::make_shared<FakeWorkspace>();
    auto clock = std::make_shared<FakeClock>();
    int reports = 0;
    {
        // The inner scope ends the monitor's life while the workspace and clock live on. Its
        // destructor has to detach, or the launch and the clock step below would reach a destroyed
        // object.
        ProcessMonitor monitor(workspace, clock);
        monitor.onAgentStarted = [&](Agent) { ++reports; };
        monitor.startMonitoring();
        EXPECT_TRUE(workspace->isObserved());
    }
    EXPECT_FALSE(workspace->isObserved());
    workspace->launch(app(50, QStringLiteral("/bin/codex")));
    clock->advance(30s);
    EXPECT_EQ(reports, 0);
}
