/*
 * Drives the permission monitor through a fake process tree, fake terminals and a test clock, and
 * checks when a pending card is settled, kept, pruned or published again. Most cases follow one
 * path: a PermissionRequest event puts a card on the board, the clock is advanced until the armed
 * tick fires, a batch compares processes and terminal screen off the test thread, and its result
 * is drained back into the model. Assertions then read the board, the trace lines and the recorded
 * mirror calls. The last test calls the prompt recognition directly, without a model.
 */
#include "LifecycleFixture.h"
#include "session/PendingPermissionCards.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoard.h"
#include "session/PermissionExecutionMonitor.h"
#include "session/SessionStore.h"
#include "session/TranscriptNames.h"
#include "support/FakeProcTree.h"

#include <QSemaphore>

#include <thread>

#include <gtest/gtest.h>

namespace {

/// Terminals whose tty look-up blocks until the test lets it go.
class StuckTerminals final : public SessionTerminals {
public:
    std::optional<QString> ttyForSession(const QString&, const QString&, const QString&) override
    {
        // Blocks the thread that runs the batch, not the test's own, so the test can go on
        // advancing the clock meanwhile. Each look-up takes one permit.
        gate.acquire();
        released = true;
        return std::nullopt;
    }
    std::optional<QString> captureVisibleScreen(const QString&) override { return std::nullopt; }
    std::optional<QString> supersetTTYForPane(const QString&) override { return std::nullopt; }

    QSemaphore gate;
    // Atomic because the batch's thread sets it while the test polls it. It turns true only after
    // a look-up has got past the gate.
    std::atomic<bool> released{false};
};

// Gives every test two idle shells, pid 100 on pts 4 and pid 200 on pts 5, so a command can be
// placed on the session's own terminal or on a foreign one.
class ExecutionMonitor : public LifecycleTest {
protected:
    void SetUp() override
    {
        LifecycleTest::SetUp();
        tree.add(FakeProcess(100, QStringLiteral("zsh")).tty(4));
        tree.add(FakeProcess(200, QStringLiteral("zsh")).tty(5));
        // Every batch lists the processes afresh, so a change of the tree shows at once.
        system = std::make_unique<ScopedSystemProcessTable>(
            tree, [t = std::make_shared<std::chrono::steady_clock::time_point>()] {
                // Each reading of this clock is 10 s after the last, so a listing looks old by the
                // next query. The time point sits behind a shared pointer because a lambda that is
                // not mutable may not change its own captures.
                return *t += std::chrono::seconds(10);
            });
    }

    void TearDown() override
    {
        // The process table refers to the tree and is dropped before the base fixture is taken
        // down. The members keep the same order: the tree is declared first and therefore
        // destroyed last.
        system.reset();
        LifecycleTest::TearDown();
    }

    /// A pending card of `sid` for `command`, its session on /dev/pts/4.
    void card(const QString& sid, const QString& command)
    {
        model->handleEvent(QStringLiteral("PermissionRequest"),
                           QJsonObject{{"session_id", sid},
                                       {"tool_name", "Bash"},
                                       {"tool_input", QJsonObject{{"command", command}}}});
        // Recording the terminal here lets the batch find it in the session's notes. A test that
        // needs the terminal look-up itself must send the event without this helper.
        model->sessionStore().set(sid, &TerminalNotes::tty, QStringLiteral("/dev/pts/4"));
    }

    void runs(pid_t pid, int pts, const QStringList& args)
    {
        // The first argument doubles as the process name, so args must not be empty. The parent is
        // shell 100 even when pts is 5; only the tty tells the terminals apart.
        tree.add(FakeProcess(pid, args.first()).tty(pts).parent(100).args(args));
    }

    /// Lets the armed tick fire and its batch come back.
    void tick()
    {
        // One second is enough for the tick a new card arms and for schedule(0), but not for a 2 s
        // re-arm. The wait has to come before the drain, since the batch finishes on another
        // thread and its result is applied on this one.
        advance(1.0);
        waitUntil([this] { return !model->executionMonitor().isChecking(); });
        drain();
    }

    [[nodiscard]] QStringList pendingDescriptions() const
    {
        QStringList descriptions;
        for (const PermissionInfo& p : model->permissionBoard().cards().rows())
            descriptions << p.description;
        return descriptions;
    }

    FakeProcTree tree;
    std::unique_ptr<ScopedSystemProcessTable> system;
    const QString sid = QStringLiteral("9e3e7e88-702e-4f94-8673-93e284cbe454");
};

TEST_F(ExecutionMonitor, ACommandRunningWithItsPromptGoneSettlesTheCard)
{
    model->sessionStore().setPublished({sessionRecord(sid, clock->now())});
    card(sid, QStringLiteral("npm test"));
    terminals.screens.insert(QStringLiteral("/dev/pts/4"), QStringLiteral("$ npm test\n> jest"));
    // The process is a shell wrapper with two spaces and quotes around test, yet it must match the
    // card's plain "npm test". The comparison therefore has to look inside sh -c and ignore
    // spacing and quoting.
    runs(300, 4, {QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("npm  'test'")});
    tick();
    EXPECT_TRUE(model->permissionBoard().cards().rows().isEmpty());
    EXPECT_EQ(traceLines(QStringLiteral("PERM-EXEC-START sid=") + sid + QStringLiteral(" command=npm test")), 1);
    // The clock stands still after the tick, so the start time must equal now exactly. A missing
    // time becomes an invalid QDateTime and fails the comparison instead of being dereferenced.
    EXPECT_EQ(model->sessionStore().notes(sid).tool.startedAt.value_or(QDateTime()), clock->now());
    EXPECT_TRUE(mirror.calls.contains(QStringLiteral("enqueueToolUseLiveStatus ") + sid +
                                      QStringLiteral(" Bash npm test")));
    EXPECT_EQ(mirror.count(QStringLiteral("markSinglePermissionConsumedByDedup")), 1);
    EXPECT_FALSE(model->sessionStore().notes(sid).card.shown);
}

TEST_F(ExecutionMonitor, EveryTickWithdrawsCodexTranscriptResidue)
{
    // The card goes straight onto the board, bypassing the event path, so the tick has to be
    // scheduled by hand below. No process runs its command, which leaves pruning as the only way
    // it can disappear.
    model->permissionBoard().cards().append({.tool = QStringLiteral("Bash"),
                                    .description = QStringLiteral("ps -axo pid,tty,args | rg superset-codex-session"),
                                    .sessionId = sid,
                                    .receivedAt = clock->now(),
                                    .agentType = ConversationReader::AgentType::codex,
                                    .dedupKey = QStringLiteral("junk")});
    model->executionMonitor().schedule(0);
    tick();
    EXPECT_TRUE(model->permissionBoard().cards().rows().isEmpty());
    EXPECT_EQ(traceLines(QStringLiteral("PERM-PRUNE-CODEX-TRANSCRIPT-ARTIFACT count=1 sessions=1 reason=execution-monitor")), 1);
    EXPECT_FALSE(model->executionMonitor().isArmed()) << "nothing is left to watch";
}

TEST_F(ExecutionMonitor, ACommandIsSeenRunningOnlyOffTheMainThread)
{
    runs(300, 5, {QStringLiteral("cargo"), QStringLiteral("build")});
    // A listing that never ages: the main thread could answer from the one read off it.
    system.reset();
    // The old table is reset first because a plain assignment would construct the new one before
    // destroying the old, and the two scopes would overlap.
    system = std::make_unique<ScopedSystemProcessTable>(tree, [] { return std::chrono::steady_clock::time_point(); });
    const auto offMain = [](const QString& tty, const QString& description) {
        bool running = false;
        std::thread([&] { running = PermissionExecution::isPermissionCommandRunning(tty, description); }).join();
        return running;
    };
    EXPECT_TRUE(offMain(QStringLiteral("/dev/pts/5"), QStringLiteral("$ cargo build")));
    // This check finds the command on pts 5 although pts 4 was asked for. The monitor is stricter:
    // the next test keeps a card whose command runs on another terminal.
    EXPECT_TRUE(offMain(QStringLiteral("/dev/pts/4"), QStringLiteral("cargo build"))) << "also off the session's terminal";
    EXPECT_FALSE(offMain(QStringLiteral("/dev/pts/5"), QStringLiteral("cargo test")));
    EXPECT_FALSE(offMain(QStringLiteral("/dev/pts/5"), QStringLiteral(" \n "))) << "no command";
    EXPECT_FALSE(PermissionExecution::isPermissionCommandRunning(QStringLiteral("/dev/pts/5"), QStringLiteral("cargo build")))
        << "the main thread never looks at the processes";
}

TEST_F(ExecutionMonitor, NothingSettlesWithoutProofFromTheSessionsOwnTerminal)
{
    // Each case breaks just one condition while the command really is running, so a card that
    // vanishes points to the condition that was not enforced.
    struct Case {
        const char* name;
        std::optional<QString> screen;  ///< of /dev/pts/4; absent when it cannot be read
        int pts;                        ///< where the command runs
    };
    const QList<Case> cases{
        {"the approval prompt is still shown",
         QStringLiteral("Would you like to run the following command?\n$ cargo build\n1. Yes, proceed"), 4},
        {"the screen cannot be read", std::nullopt, 4},
        {"the command runs on another terminal", QStringLiteral("$ "), 5},
    };
    pid_t pid = 400;
    for (const Case& c : cases) {
        model->permissionBoard().cards().removeWhere([&](const PermissionInfo& card) { return card.sessionId == sid; });
        card(sid, QStringLiteral("cargo build"));
        terminals.screens.remove(QStringLiteral("/dev/pts/4"));
        if (c.screen)
            terminals.screens.insert(QStringLiteral("/dev/pts/4"), *c.screen);
        // Removes the previous round's process, then the next line starts one under a new pid:
        // 401, 402, 403. In the first round pid 400 does not exist and nothing is removed. Without
        // this, the pts 4 process of an earlier case would still run during the pts 5 case.
        tree.remove(pid);
        runs(++pid, c.pts, {QStringLiteral("cargo"), QStringLiteral("build")});
        // Drops whatever arming the new card or the previous round left behind, so that every case
        // starts from the same immediate tick.
        model->executionMonitor().stop();
        model->executionMonitor().schedule(0);
        tick();
        EXPECT_EQ(pendingDescriptions(), QStringList{QStringLiteral("cargo build")}) << c.name;
        EXPECT_TRUE(model->executionMonitor().isArmed()) << c.name << ": looks again 2 s later";
    }
}

TEST_F(ExecutionMonitor, OneCardPerBatchAndNoneWithoutACommand)
{
    card(sid, QStringLiteral("make one"));
    card(sid, QStringLiteral("make two"));
    terminals.screens.insert(QStringLiteral("/dev/pts/4"), QStringLiteral("$ "));
    runs(300, 4, {QStringLiteral("make"), QStringLiteral("one")});
    runs(301, 4, {QStringLiteral("make"), QStringLiteral("two")});
    // Both commands are running and no prompt is on screen, so either card could be settled. Only
    // the older one goes, and the second needs a batch of its own.
    tick();
    EXPECT_EQ(pendingDescriptions(), QStringList{QStringLiteral("make two")});
    EXPECT_FALSE(model->executionMonitor().isArmed()) << "a dismissal leaves the next arming to others";
    model->executionMonitor().ensureScheduled();
    tick();
    EXPECT_TRUE(pendingDescriptions().isEmpty());

    const QString other = QStringLiteral("22924636-fa97-44e6-a966-4436db9fafe9");
    model->handleEvent(QStringLiteral("PermissionRequest"),
                       QJsonObject{{"session_id", other}, {"tool_name", "Read"}, {"tool_input", QJsonObject{}}});
    ASSERT_EQ(model->permissionBoard().cards().rows().size(), 1);
    tick();
    EXPECT_FALSE(model->executionMonitor().isArmed());
    // The count covers the whole test. The two make cards needed no look-up either, because their
    // terminal was already recorded.
    EXPECT_EQ(terminals.ttyLookups, 0) << "a card without a command is never looked for";
}

TEST_F(ExecutionMonitor, ALongCommandIsCutInTheTrace)
{
    const QString command = QStringLiteral("echo ") + QString(200, u'x');
    card(sid, command);
    terminals.screens.insert(QStringLiteral("/dev/pts/4"), QString());
    runs(300, 4, {QStringLiteral("echo"), QString(200, u'x')});
    tick();
    // The command is 205 characters long: "echo " plus 200 times x. The trace keeps the first 120,
    // that is "echo " and 115 x, and the newline in the pattern proves that nothing follows them.
    EXPECT_EQ(traceLines(QStringLiteral("command=") + command.left(120) + u'\n'), 1);
}

TEST_F(ExecutionMonitor, AHungBatchIsGivenUpAndTheMonitorCarriesOn)
{
    StuckTerminals stuck;
    model->setSessionTerminals(&stuck);
    // Sent without card() so that the session has no recorded terminal and the batch must enter
    // the blocking look-up.
    model->handleEvent(QStringLiteral("PermissionRequest"),
                       QJsonObject{{"session_id", sid}, {"tool_name", "Bash"},
                                   {"tool_input", QJsonObject{{"command", "sleep 1"}}}});
    // Not tick(), which would wait for a batch that cannot finish while the gate is closed.
    advance(1.0);
    EXPECT_TRUE(model->executionMonitor().isChecking());
    advance(std::chrono::duration<double>(PermissionExecutionMonitor::batchTimeout).count());
    EXPECT_FALSE(model->executionMonitor().isChecking());
    EXPECT_TRUE(model->executionMonitor().isArmed());
    EXPECT_EQ(traceLines(QStringLiteral("PERM-EXEC-BATCH-TIMEOUT")), 1);
    // The blocked thread is still inside the local object, so it must be let out before the test
    // returns. Ten permits leave room for further look-ups, and waiting for the flag makes sure
    // the late batch has moved on before the drain.
    stuck.gate.release(10);
    ASSERT_TRUE(waitUntil([&] { return stuck.released.load(); }));
    drain();
    EXPECT_TRUE(model->executionMonitor().isArmed()) << "the late result is dropped";
    model->executionMonitor().stop();
    model->setSessionTerminals(&terminals);
}

TEST_F(ExecutionMonitor, AWaitingCardIsPublishedAgainWhenTheBackendLostIt)
{
    model->sessionStore().setPublished({sessionRecord(sid, clock->now())});
    card(sid, QStringLiteral("ls"));
    drain();
    // Taken after the drain, so that publishing caused by the card's arrival belongs to the
    // baseline and only later calls count.
    const int published = mirror.count(QStringLiteral("syncPermission"));
    advance(1.0);
    EXPECT_EQ(mirror.count(QStringLiteral("hasPendingRemotePermission")), 0) << "younger than 2.5 s";
    model->executionMonitor().schedule(2.0);
    // The card is now 1 + 2 = 3 s old and past the 2.5 s limit. The mirror does not list its key,
    // so it is published once more.
    advance(2.0);
    EXPECT_EQ(mirror.count(QStringLiteral("syncPermission")), published + 1);

    // From here the backend reports the card as present, which turns the next check from
    // publishing again into a mere push.
    mirror.remoteRowKeys.insert(model->permissionBoard().cards().rows().first().permissionKey());
    model->executionMonitor().schedule(1.0);
    advance(1.0);
    EXPECT_EQ(mirror.count(QStringLiteral("syncPermission")), published + 1) << "listed, so only a live-activity push";
    EXPECT_EQ(mirror.count(QStringLiteral("pushLiveActivityActive")), 1);
}

// ---- The execution-started test ------------------------------------------------------------

TEST(ExecutionStarted, PromptVisibility)
{
    const PermissionInfo patch{.tool = QStringLiteral("Codex.apply_patch"), .description = QStringLiteral("x")};
    // The result has three values: shown, not shown and undecided. Comparing the optional with
    // false fails on an empty one, so this also proves that a definite answer was given.
    EXPECT_EQ(PermissionExecution::approvalPromptVisibility(QStringLiteral("$ "), patch, std::nullopt, {}), false);
    const PermissionInfo bash{.tool = QStringLiteral("Bash"), .description = QStringLiteral("ls")};
    const QString prompt = QStringLiteral("Would you like to run the following command?\n$ rm -rf build\n1. Yes, proceed");
    EXPECT_EQ(PermissionExecution::approvalPromptVisibility(prompt, bash, std::nullopt, QStringLiteral("rm -rf build")),
              true);
    EXPECT_EQ(PermissionExecution::approvalPromptVisibility(prompt, bash, std::nullopt, QStringLiteral("ls")), false)
        << "a complete prompt of another command is not this request's";
    // The same prompt with its command ending in an ellipsis. Even "ls", which shares no beginning
    // with "rm -rf bu", gets no answer rather than false.
    const QString cut = QStringLiteral("Would you like to run the following command?\n$ rm -rf bu…\n1. Yes, proceed");
    EXPECT_EQ(PermissionExecution::approvalPromptVisibility(cut, bash, std::nullopt, QStringLiteral("ls")), std::nullopt)
        << "a shortened command cannot be told apart";
}

}  // namespace
