// The controller's side of the transcript watcher: which files are parsed, how often, on which
// queue, and how a result reaches the session model.

#include "app/TranscriptActivity.h"

#include "platform/SerialQueue.h"
#include "platform/TtyDevice.h"
#include "session/CodexPermissionDetector.h"
#include "session/IslandViewModel.h"
#include "session/PendingPermissionCards.h"
#include "session/PermissionBoard.h"
#include "session/RefreshCoordinator.h"
#include "session/SessionStore.h"
#include "support/EventLoop.h"
#include "support/FakeAccessibilityTrust.h"
#include "support/FakeClock.h"
#include "support/FakeSessionServices.h"
#include "support/FakeWorkspace.h"
#include "support/IslandModelServices.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMutex>
#include <QThread>

#include <atomic>

using namespace std::chrono_literals;
using ConversationReader::SessionState;

namespace {

// The session id is the UUID at the end of the file name, after the timestamp. It has to stay
// equal to kCodexSession, or the permission card in the MCP test would belong to another session.
const QString kRollout =
    QStringLiteral("/h/.codex/sessions/2026/12/13/rollout-2026-12-13T18-27-47-01a270a9-35ce-76c0-ac91-358373279a67.jsonl");
const QString kCodexSession = QStringLiteral("01a270a9-35ce-76c0-ac91-358373279a67");
const QString kClaudeTranscript = QStringLiteral("/h/.claude/projects/-work-proj/c1.jsonl");

}  // namespace

// Puts the controller on a real session model and a real serial queue, with the file readers and
// the clock replaced. The paths therefore need not exist: a test hands over a path, moves the
// clock, then looks at the recorded parses and at the model.
class TranscriptActivityTest : public TempHomeTest {
protected:
    void SetUp() override
    {
        trust->trusted = true;
        model = std::make_unique<IslandViewModel>(trust, TtyDevice::system(), std::make_shared<FakeWorkspace>(), clock,
                                                  emptySessionSources(), services.provider, services.player);
        codexPermissions = std::make_unique<CodexPermissionDetector>(
            CodexDetectionParts{model->sessionStore(), model->permissionBoard(), model->terminalBindings(),
                                model->lifecycle(), *model, CodexPermissionProbes{}, clock});
        // Built last, because it is handed parts of the model, the permission detector and the
        // queue, which all have to exist by now.
        activity = std::make_unique<TranscriptActivity>(model->lifecycle(), model->doneTurnGate(), model->permissionBoard(), *model,
                                                        *codexPermissions, queue, clock, readers());
    }

    void TearDown() override
    {
        // The order matters. Once the controller is gone, the empty job waits for the parses
        // already queued, whose readers use this fixture's members. The event loop then delivers
        // what they posted while the model still exists.
        activity.reset();
        queue.sync([] {});
        processEventsFor(5ms);
    }

    /// Readers that record each parse (path and, for a rollout, the MCP flag) off the main thread.
    TranscriptActivity::Readers readers()
    {
        // The parse readers run on the queue's thread, hence the atomic flag and the mutex around
        // the list. The Claude parse result is a plain member, so a test has to fill it in before
        // it reports a file.
        return {.claude =
                    [this](const QString& path) {
                        record(path);
                        return ClaudeTranscriptRead{
                            .parsed = claudeParse, .endsInterrupted = tailInterrupted.load(), .modified = clock->now()};
                    },
                .codex =
                    [this](const QString& path, bool waitsOnMcp, const QDateTime&) {
                        // The suffix makes the flag part of the recorded line, so one comparison
                        // covers both the path and the flag.
                        record(path + (waitsOnMcp ? QStringLiteral(" +mcp") : QString()));
                        return CodexRolloutRead{};
                    },
                .endsInterrupted =
                    [this](const QString& path) {
                        // Also records the thread it ran on, because a tail probe must not read
                        // files on the main thread.
                        record(path + (QThread::currentThread() == qApp->thread() ? QStringLiteral(" main")
                                                                                  : QStringLiteral(" queue")));
                        return tailInterrupted.load();
                    }};
    }

    void record(const QString& line)
    {
        QMutexLocker lock(&mutex);
        parses << line;
    }

    [[nodiscard]] QStringList recorded()
    {
        QMutexLocker lock(&mutex);
        return parses;
    }

    /// Moves the clock and lets the queue and the main thread answer.
    void advance(std::chrono::milliseconds by)
    {
        // Each step feeds the next: the clock makes a delayed parse due, the queue finishes it,
        // and the event loop brings its result to the main thread. With 0ms it just lets work
        // already started settle.
        clock->advance(by);
        queue.sync([] {});
        processEventsFor(10ms);
    }

    std::shared_ptr<FakeAccessibilityTrust> trust = std::make_shared<FakeAccessibilityTrust>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());
    IslandModelServices services;
    std::unique_ptr<IslandViewModel> model;
    std::unique_ptr<CodexPermissionDetector> codexPermissions;
    SerialQueue queue{QStringLiteral("vestibrook.codex-file-active")};
    std::unique_ptr<TranscriptActivity> activity;
    ConversationReader::ParsedMessages claudeParse;
    std::atomic_bool tailInterrupted = false;
    // This mutex and the list it guards are destroyed before the queue, being declared after it,
    // so TearDown has to drain the queue first.
    QMutex mutex;
    QStringList parses;
};

TEST_F(TranscriptActivityTest, BurstOfWritesGivesOneParseAtOnceAndOneAtTheNextSecond)
{
    // The writes fall at 0, 0, 200 and 400 ms, and the loop leaves the clock at 600 ms. The first
    // write is parsed at once, and the other three share one parse.
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(activity->handleSessionFileActive(kRollout));
        advance(i == 0 ? 0ms : 200ms);
    }
    EXPECT_EQ(recorded(), QStringList{kRollout});
    // Brings the clock to 999 ms, one short of the second; the next step reaches 1000 ms, where
    // the shared parse is due.
    advance(399ms);
    EXPECT_EQ(recorded().size(), 1);
    advance(1ms);
    EXPECT_EQ(recorded(), (QStringList{kRollout, kRollout}));
    // A quiet second later, the next write is parsed at once again.
    advance(2000ms);
    activity->handleSessionFileActive(kRollout);
    advance(0ms);
    EXPECT_EQ(recorded().size(), 3);
}

TEST_F(TranscriptActivityTest, RolloutParseKnowsWhetherTheSessionWaitsOnAnMcpRequest)
{
    // A card on the permission board for this session is what turns the flag on; without it, the
    // recorded line would be the bare path.
    model->permissionBoard().cards().append({.tool = QStringLiteral("docs.search"), .sessionId = kCodexSession});
    activity->handleSessionFileActive(kRollout);
    advance(0ms);
    EXPECT_EQ(recorded(), QStringList{kRollout + QStringLiteral(" +mcp")});
}

TEST_F(TranscriptActivityTest, ClaudeTranscriptResultReachesTheModel)
{
    claudeParse.lastMsgType = QStringLiteral("working");
    claudeParse.user = QStringLiteral("Fix the build");
    claudeParse.cwd = QStringLiteral("/work/proj");
    EXPECT_TRUE(activity->handleSessionFileActive(kClaudeTranscript));
    advance(0ms);
    ASSERT_EQ(model->sessionStore().published().size(), 1);
    // The session id comes from the file's base name: c1.jsonl gives "c1".
    EXPECT_EQ(model->sessionStore().published().first().sessionId, QStringLiteral("c1"));
    EXPECT_EQ(model->sessionStore().published().first().state, SessionState::active);
}

TEST_F(TranscriptActivityTest, OtherAgentsFileIsAppliedAtOnceWithoutAParse)
{
    // Unlisted: the model leaves it to the watcher's general change handling.
    EXPECT_FALSE(activity->handleSessionFileActive(QStringLiteral("/h/.gemini/tmp/p/chats/session-2026-ab12cd34.json")));
    // Checked before the queue or the event loop has had a turn, so the refresh must have happened
    // inside the call itself.
    EXPECT_TRUE(model->refreshCoordinator().lastRefresh());
    advance(1000ms);
    EXPECT_TRUE(recorded().isEmpty());
}

TEST_F(TranscriptActivityTest, OtherAgentsTranscriptTailIsProbedOffTheMainThread)
{
    const QString file = QStringLiteral("/h/.factory/sessions/f1.jsonl");
    // Unlisted and not interrupted: the general change handling follows the probe.
    EXPECT_TRUE(activity->handleSessionFileActive(file));
    // The call accepted the file, but nothing is refreshed until the probe's answer is back on the
    // main thread.
    EXPECT_FALSE(model->refreshCoordinator().lastRefresh());
    advance(0ms);
    EXPECT_EQ(recorded(), QStringList{file + QStringLiteral(" queue")});
    EXPECT_TRUE(model->refreshCoordinator().lastRefresh());

    EXPECT_FALSE(model->sessionStore().notes(QStringLiteral("f1")).stop.at);

    // A tail that ends with an interrupt stops the session.
    tailInterrupted = true;
    // Moves well past the first probe, so that this write is not held back as part of the same
    // burst.
    clock->advance(5s);
    activity->handleSessionFileActive(file);
    advance(0ms);
    EXPECT_TRUE(model->sessionStore().notes(QStringLiteral("f1")).stop.at);
}

TEST_F(TranscriptActivityTest, ClaudeTurnNeitherWorkingNorDoneEndsOnAnInterruptedTail)
{
    // "tool" is neither a working nor a finished turn, so the interrupted tail decides that the
    // session has stopped.
    claudeParse.lastMsgType = QStringLiteral("tool");
    tailInterrupted = true;
    activity->handleSessionFileActive(kClaudeTranscript);
    advance(0ms);
    EXPECT_TRUE(model->sessionStore().notes(QStringLiteral("c1")).stop.at);
}

TEST_F(TranscriptActivityTest, ResultOfAParseOutlivingItsControllerIsDropped)
{
    claudeParse.lastMsgType = QStringLiteral("working");
    claudeParse.user = QStringLiteral("Fix the build");
    activity->handleSessionFileActive(kClaudeTranscript);
    clock->advance(0ms);
    // The controller goes before the test waits for the queue and runs the event loop. The parse
    // is still recorded once, but its result finds no receiver and no session is published.
    activity.reset();
    queue.sync([] {});
    processEventsFor(10ms);
    EXPECT_EQ(recorded().size(), 1);
    EXPECT_TRUE(model->sessionStore().published().isEmpty());
}
