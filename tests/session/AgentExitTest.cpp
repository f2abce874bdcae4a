// Agents that leave without a word: each stand-in agent runs in a tmux pane of its own under the
// agent's name, sends the recorded hooks through the installed hook scripts and the live socket
// from there, and its session's transcript lies in the temporary home. One is killed in the
// middle of its turn while the others go on: only its own session ends. Then the watch behind
// it, over a fake process tree.

#include "RecordedTurnsFixture.h"

#include "platform/ProcessTable.h"
#include "session/TerminalLivenessWatch.h"
#include "support/FakeClock.h"
#include "support/FakeProcTree.h"
#include "support/TmuxServer.h"

#include <QFile>
#include <QJsonArray>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

const QString kClaudeRun = QStringLiteral("claude-interrupt");
// The recorded transcript up to and with the tool call the turn is running.
constexpr qsizetype kRowsToToolCall = 29;

/// The run's hooks of `events` as the session `sessionId` sends them.
QJsonArray hookList(const RecordedRun& run, const QString& sessionId, const QStringList& events)
{
    QJsonArray hooks;
    for (const QString& event : events) {
        QJsonObject payload = run.hook(event);
        payload.insert(QStringLiteral("session_id"), sessionId);
        hooks.append(QJsonArray{event, payload});
    }
    return hooks;
}

}  // namespace

class AgentExitTest : public TurnEndsTest {
protected:
    void SetUp() override
    {
        ProcessTable::setSystem(table);
        TurnEndsTest::SetUp();
        agentProgram = tempHome.path(QStringLiteral("bin/claude"));
        QDir().mkpath(tempHome.path(QStringLiteral("bin")));
        ASSERT_TRUE(QFile::copy(QStringLiteral(VESTIBROOK_AGENT_STAND_IN), agentProgram));
        QFile(agentProgram).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    void TearDown() override
    {
        TurnEndsTest::TearDown();
        ProcessTable::setSystem(nullptr);
        for (const int terminal : heldTerminals)
            ::close(terminal);
    }

    /// An agent in a pane of its own, at work on the recorded run's tool call: its transcript ends
    /// in the call and it has sent its hooks up to the call's start.
    TmuxServer::Pane startAgent(const RecordedRun& run, const QString& sessionId)
    {
        run.writeRows(0, kRowsToToolCall);
        const QJsonObject plan{
            {QStringLiteral("settings"), tempHome.path(QStringLiteral(".claude/settings.json"))},
            {QStringLiteral("start"),
             hookList(run, sessionId, {QStringLiteral("SessionStart"), QStringLiteral("UserPromptSubmit"),
                            QStringLiteral("PreToolUse")})},
            {QStringLiteral("quit"), hookList(run, sessionId, {QStringLiteral("SessionEnd")})}};
        const QString planPath =
            tempHome.write(sessionId + QStringLiteral(".plan.json"), QJsonDocument(plan).toJson(QJsonDocument::Compact));
        // The agent's start time is the wall clock's, and an agent started after its session's
        // last hook is another session's.
        const qint64 lag = clock->now().msecsTo(QDateTime::currentDateTimeUtc());
        clock->advance(std::chrono::milliseconds(std::max<qint64>(0, lag)));
        const qsizetype before = live.events.size();
        const auto pane = tmux.newSession({agentProgram, planPath});
        EXPECT_TRUE(pane.has_value());
        // A user's terminal outlives the agent killed in it. A pane that closed with its agent
        // would hand its terminal number to the next one opened on the machine, where another
        // test's agent could start within the start times' slack and pass for the killed one.
        if (pane) {
            const int terminal = ::open(QFile::encodeName(pane->tty).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            EXPECT_GE(terminal, 0) << "the terminal is held open";
            if (terminal >= 0)
                heldTerminals.push_back(terminal);
        }
        EXPECT_TRUE(live.waitForEvents(before + 3)) << "the agent's hooks arrive";
        settle();
        refresh();
        return pane.value_or(TmuxServer::Pane{});
    }

    /// Sends `signal` to the agent and waits until it has gone from the process table.
    static void stop(const TmuxServer::Pane& pane, int signal)
    {
        ASSERT_EQ(::kill(pane.pid, signal), 0);
        EXPECT_TRUE(waitUntil([&] {
            const auto process = ProcessTable().process(pane.pid);
            return !process || process->isZombie;
        })) << "the agent exits";
    }

    /// The island's checks and refreshes over `seconds`, a listing younger than each.
    void runFor(int seconds)
    {
        for (int second = 0; second < seconds; ++second) {
            ++*elapsed;
            advance(1);
        }
        refresh();
    }

    void expectRunning(const QString& sessionId, const char* when)
    {
        SCOPED_TRACE(when);
        const auto session = published(sessionId);
        ASSERT_TRUE(session.has_value());
        EXPECT_EQ(session->state, SessionState::active);
        EXPECT_TRUE(session->lastToolUse.has_value()) << "its call is shown running";
    }

    /// Seconds the listing cache has aged; shared, since the table may outlive the test.
    std::shared_ptr<std::atomic_int> elapsed = std::make_shared<std::atomic_int>(0);
    /// The model reads the real process table through a listing cache that ages as the test says.
    std::shared_ptr<ProcessTable> table = std::make_shared<ProcessTable>(
        QStringLiteral("/proc"), [start = std::chrono::steady_clock::now(), elapsed = elapsed] {
            return start + std::chrono::seconds(elapsed->load());
        });
    TmuxServer tmux;
    std::vector<int> heldTerminals;
    QString agentProgram;
};

// Killed mid-turn, an agent sends neither a stop nor its session's end, and the others running
// keep the agent's program name alive on the machine.
TEST_F(AgentExitTest, AKilledAgentsSessionEndsWhileItsSiblingRunsOn)
{
    const QString killed = QStringLiteral("1f0e5a7c-1111-4d2a-9e0f-0123456789ab");
    const QString sibling = QStringLiteral("2b7d9c41-2222-4d2a-9e0f-0123456789ab");
    RecordedRun killedRun(kClaudeRun, killed, clock->now(), tempHome);
    RecordedRun siblingRun(kClaudeRun, sibling, clock->now(), tempHome);
    const TmuxServer::Pane killedPane = startAgent(killedRun, killed);
    startAgent(siblingRun, sibling);
    model->startTimers();
    expectRunning(killed, "while its agent works");
    expectRunning(sibling, "while its agent works");

    stop(killedPane, SIGKILL);
    runFor(2 * int(IslandViewModel::agentExitCheckInterval.count()) + 1);
    expectEnded(killed, "two looks after its agent was killed");
    expectRunning(sibling, "after the other agent was killed");

    runFor(60);
    expectEnded(killed, "a minute on");
    expectRunning(sibling, "a minute on");
}

// An agent the user quits mid-turn sends its session's end, then exits; its session stays ended
// while an agent of its kind still runs elsewhere.
TEST_F(AgentExitTest, ASessionEndedMidTurnStaysEndedOnceItsAgentExits)
{
    const QString quitting = QStringLiteral("3c8e0d52-3333-4d2a-9e0f-0123456789ab");
    const QString sibling = QStringLiteral("4d9f1e63-4444-4d2a-9e0f-0123456789ab");
    RecordedRun quittingRun(kClaudeRun, quitting, clock->now(), tempHome);
    RecordedRun siblingRun(kClaudeRun, sibling, clock->now(), tempHome);
    const TmuxServer::Pane quittingPane = startAgent(quittingRun, quitting);
    startAgent(siblingRun, sibling);
    model->startTimers();

    const qsizetype before = live.events.size();
    stop(quittingPane, SIGTERM);
    ASSERT_TRUE(live.waitForEvents(before + 1)) << "its session's end arrives";
    settle();
    expectEnded(quitting, "at its session's end");
    runFor(60);
    expectEnded(quitting, "a minute after its agent exited");
    expectRunning(sibling, "a minute on");
}

// A session is reported once two looks in a row found its agent gone, and only while it is
// still shown as it was when they began: one that a hook bound anew meanwhile starts over.
TEST(TerminalLivenessWatchTest, ReportsTheSessionsTwoLooksFoundWithoutTheirAgent)
{
    FakeProcTree tree;
    tree.add(FakeProcess(100, QStringLiteral("claude")).tty(3).args({QStringLiteral("claude")}));
    const auto clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());
    const auto bound = [&](const char* sessionId, const char* tty) {
        return TerminalSessionInfo{.sessionId = QLatin1String(sessionId),
                                   .tty = QLatin1String(tty),
                                   .agentType = ConversationReader::AgentType::claude,
                                   .lastSeen = clock->now()};
    };
    QList<TerminalSessionInfo> running{bound("alive", "/dev/pts/3"), bound("killed", "/dev/pts/4"),
                                       bound("rebound", "/dev/pts/5")};
    QStringList gone;
    TerminalLivenessWatch watch(clock, tree.table(),
                                {.runningSessions = [&] { return running; },
                                 .agentGone = [&](const TerminalSessionInfo& info) { gone << info.sessionId; }});
    /// One look, with `meanwhile` done while it reads the process table.
    const auto look = [&](const std::function<void()>& meanwhile = {}) {
        gone.clear();
        clock->advance(3s);
        if (meanwhile)
            meanwhile();
        QThreadPool::globalInstance()->waitForDone();
        processEventsFor(10ms);
        return gone;
    };
    watch.start(3s);
    EXPECT_EQ(look([&] { running[2].lastSeen = clock->now(); }), QStringList());
    EXPECT_EQ(look(), QStringList{QStringLiteral("killed")});
    running.removeAt(1);
    EXPECT_EQ(look(), QStringList{QStringLiteral("rebound")});
}
