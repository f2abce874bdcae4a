// The island's answers and the follow-up question watch, over routes of a machine that exists
// only in the test: what each outcome writes to the realtime log, which terminal is asked, and
// the watch's looks on the mirror's clock.
#include "backend/AccountLink.h"
#include "backend/ClockDelays.h"
#include "backend/InputTerminalFinder.h"
#include "backend/LiveStatusSync.h"
#include "backend/LocalTerminalInput.h"
#include "backend/MirrorParts.h"
#include "backend/RemoteCommandRoutes.h"
#include "backend/SessionRowMirror.h"

#include "platform/Paths.h"
#include "support/EventLoop.h"
#include "support/FakeClock.h"
#include "support/FakeRemoteCommandRoutes.h"
#include "support/LogCapture.h"
#include "support/ScreenFixtures.h"
#include "support/TempHome.h"
#include "support/FakeMirrorHost.h"

#include <QCoroTask>
#include <QCoreApplication>
#include <QFile>
#include <QThread>

#include <future>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

using Stage = LocalTerminalInputResult::Stage;

/// The live status writes, which a pending question standing in for the screen is published to;
/// without a backend nothing is written, so nothing is reported.
struct UnheardReports final : LiveStatusSync::Reports {
    // Both bodies are a bare co_return, so each task is finished as soon as it is awaited and
    // nothing here can hold up the status code.
    QCoro::Task<> statusWritten() override { co_return; }
    QCoro::Task<> statusFailed(QString, QString) override { co_return; }
};

// Member order is a rule in this fixture: `input` is built from the slot, the host, the finder and
// the delays, and `terminals` from the host and `liveStatus`. Members are constructed from top to
// bottom and destroyed from bottom to top, so whatever takes a reference has to stand below the
// thing it refers to.
class LocalTerminalInputTest : public TempHomeTest {
protected:
    // By now `input` has already been constructed on the still unfilled slot. The fake routes
    // reach it because it was given the slot and not the routes themselves.
    void SetUp() override { routesSlot.fill(routes); }

    // Returns the whole realtime log in writing order. A missing path or a file that can't be
    // opened gives an empty list, the same as a log with no lines, so a test that expects lines
    // fails by comparison and not by an error.
    [[nodiscard]] QStringList realtimeLines() const
    {
        QFile file(Paths::runtimeFile(QStringLiteral("vestibrook-realtime.log")).value_or(QString()));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        // Nine characters go from each line, eight of time and one space: "12:30:45 local
        // terminal" becomes "local terminal". The expected lines can then be written without
        // knowing when the test ran.
        QStringList lines;
        // Each line starts with its time: "HH:mm:ss ".
        for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts))
            lines << line.mid(9);
        return lines;
    }

    // Keeps the captured lines that contain the watch's tag, in their order, so that other log
    // output can't upset the counts the tests wait for.
    [[nodiscard]] QStringList watchLines() const { return log.lines().filter(QStringLiteral("[FollowUpQ]")); }

    /// Starts the watch and lets `looks` of its waits pass on the clock, each checked to the
    /// millisecond: nothing is looked at before a wait is over, and one line comes after it.
    void runWatch(const std::optional<QString>& agentName, int looks)
    {
        (void)input.watchForFollowUpQuestion(sessionId, QStringLiteral("/home/dev/project"), agentName);
        // `looks` must not exceed the number of entries in followUpQuestionWaits, as the index
        // isn't checked. A failed ASSERT in here leaves this helper, not the test that called it,
        // which goes on to its own checks.
        for (int look = 0; look < looks; ++look) {
            // The clock may move only once the watch has set its timer. If it moved earlier, the
            // wait would be measured from the later time and the check to the millisecond would
            // mean nothing.
            ASSERT_TRUE(waitUntil([&] { return clock->activeTimers() == 1; }, 5s)) << "look " << look;
            // Comparing with a count taken now, and not with a fixed number, keeps the start line
            // and the lines of earlier looks out of the check.
            const qsizetype before = watchLines().size();
            // Stops one millisecond short of this look's wait; the last millisecond is added
            // below.
            clock->advance(LocalTerminalInput::followUpQuestionWaits[size_t(look)] - 1ms);
            // The fake clock stands still here. These 20 ms are real time, in which a look that
            // fired too early gets the chance to write its line.
            processEventsFor(20ms);
            EXPECT_EQ(watchLines().size(), before) << "look " << look << " came early";
            clock->advance(1ms);
            ASSERT_TRUE(waitUntil([&] { return watchLines().size() > before; }, 5s)) << "look " << look;
        }
    }

    // The realtime log prints this id in full, while the watch's lines carry just its first eight
    // characters, 5f0c1a2b.
    const QString sessionId = QStringLiteral("5f0c1a2b-9d8e-4f00-a1b2-c3d4e5f60718");
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeRemoteCommandRoutes> routes = std::make_shared<FakeRemoteCommandRoutes>();
    RemoteCommandRoutesSlot routesSlot;
    // `fake` and `host` are one object under two types: tests set the callbacks through `fake`,
    // and the code under test calls them through `host`.
    std::shared_ptr<FakeMirrorHost> fake = std::make_shared<FakeMirrorHost>();
    std::shared_ptr<MirrorHost> host = fake;
    AccountLink account{QString(), QStringLiteral("Desk")};
    SessionRowMirror sessionRows;
    UnheardReports reports;
    LiveStatusSync liveStatus{{.client = nullptr, .deviceId = QString(), .account = account, .clock = *clock}, sessionRows,
                              reports};
    InputTerminalFinder terminals{host, liveStatus};
    ClockDelays delays{*clock};
    LocalTerminalInput input{routesSlot, host, terminals, delays};
    LogCapture log;
};

// ── The island's answers ─────────────────────────────────────────────────────────────────────

struct LocalCase {
    // Becomes the end of the test's name, where GoogleTest accepts letters, digits and underscores
    // and wants each name once.
    const char* name;
    QString input;
    bool terminal;  ///< the session has a terminal of its own
    // What the fake routes report back for the typed input. In the case without a terminal it
    // stays at its default, because the routes are not called.
    LocalTerminalInputResult result;
    bool answer;
    // The expected log, with `<sid>` where the session id belongs; the test body puts the id in.
    QStringList lines;
};

class LocalOutcomeTest : public LocalTerminalInputTest, public ::testing::WithParamInterface<LocalCase> {};

TEST_P(LocalOutcomeTest, EachOutcomeIsLoggedAndAnsweredAsItEnded)
{
    // One body serves all the cases, so a new outcome needs just a new LocalCase.
    const LocalCase& c = GetParam();
    if (c.terminal)
        routes->terminals.insert(sessionId, {QStringLiteral("/dev/pts/6"), std::nullopt});
    routes->localResult = c.result;
    // waitFor runs the event loop until the task ends, so the log can be read straight after it.
    const bool answered = QCoro::waitFor(input.send(
        sessionId, c.input, QStringLiteral("/home/dev/project"), QStringLiteral("Claude")));
    EXPECT_EQ(answered, c.answer);
    QStringList expected;
    for (const QString& line : c.lines)
        expected << QString(line).replace(QStringLiteral("<sid>"), sessionId);
    // The whole log is compared, so an extra line fails the test as surely as a missing one.
    EXPECT_EQ(realtimeLines(), expected);
    // Without a terminal the input has to stop before the routes: no "local" call at all,
    // otherwise exactly one.
    EXPECT_EQ(routes->callsOf(QStringLiteral("local")).size(), c.terminal ? 1 : 0);
}

// The stage picks the log line, and at the delivery stage the other fields pick the answer.
// delivered=false logs success=false and answers false. delivered=true with 4 bytes logs
// success=true, yet still answers false with a second line when `notSubmitted` is set. So
// "success=true" in the log speaks of the delivery, not of the answer being taken.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, LocalOutcomeTest,
    ::testing::Values(
        LocalCase{"noTerminal", QStringLiteral("enter"), false, {}, false,
                  {QStringLiteral("local terminal input failed: no tty sid=<sid>")}},
        LocalCase{"questionNotShown", QStringLiteral("select:2"), true, {.stage = Stage::questionUiMissing}, false,
                  {QStringLiteral("local terminal input failed: question ui missing sid=<sid> input=select:2")}},
        LocalCase{"outsideTheGrammar", QStringLiteral("jump"), true, {.stage = Stage::unsupportedInput}, false,
                  {QStringLiteral("local terminal input failed: unsupported input sid=<sid> input=jump")}},
        LocalCase{"notDelivered", QStringLiteral("enter"), true,
                  {.stage = Stage::delivery, .delivered = false, .bytesInjected = 0}, false,
                  {QStringLiteral("local terminal input sid=<sid> input=enter success=false bytes=0")}},
        LocalCase{"answerNotTaken", QStringLiteral("select:2"), true,
                  {.stage = Stage::delivery, .delivered = true, .bytesInjected = 4,
                   .notSubmitted = QStringLiteral("Terminal input did not submit")},
                  false,
                  {QStringLiteral("local terminal input sid=<sid> input=select:2 success=true bytes=4"),
                   QStringLiteral("local terminal input verification failed sid=<sid> input=select:2 error=Terminal "
                                  "input did not submit")}},
        LocalCase{"answered", QStringLiteral("select:2"), true,
                  {.stage = Stage::delivery, .delivered = true, .bytesInjected = 4}, true,
                  {QStringLiteral("local terminal input sid=<sid> input=select:2 success=true bytes=4")}}),
    [](const auto& info) { return std::string(info.param.name); });

// An answer goes to the terminal that shows the question; a key press to the session's own.
TEST_F(LocalTerminalInputTest, AnAnswerGoesWhereItsQuestionShowsAndAKeyPressToTheSessionsTerminal)
{
    // The session has a terminal of its own, pts/6, while the callback below names pts/5 for the
    // question, so the two choices can be told apart.
    routes->terminals.insert(sessionId, {QStringLiteral("/dev/pts/6"), std::nullopt});
    QStringList asked;
    fake->onFindTTYForPendingQuestion = [&](const QString& sid, const std::optional<QString>& folder,
                                                const std::optional<QString>& agent) -> std::optional<QString> {
        // An absent folder or agent is recorded as empty text, which is why the expected entry
        // below ends in a space.
        asked << sid + u' ' + folder.value_or(QString()) + u' ' + agent.value_or(QString());
        return QStringLiteral("/dev/pts/5");
    };
    EXPECT_TRUE(QCoro::waitFor(
        input.send(sessionId, QStringLiteral("select:1"), QStringLiteral("/home/dev/project"), std::nullopt)));
    EXPECT_TRUE(QCoro::waitFor(input.send(sessionId, QStringLiteral("enter"), std::nullopt, QStringLiteral("Claude"))));
    EXPECT_EQ(asked, QStringList{sessionId + QStringLiteral(" /home/dev/project ")}) << "a key press asks no question";
    // The line about the resolved terminal comes before the delivery lines, hence first(). An
    // absent agent is logged as "unknown".
    EXPECT_EQ(realtimeLines().first(), QStringLiteral("resolved tty from visible pending question sid=") + sessionId +
                                           QStringLiteral(" agent=unknown tty=/dev/pts/5"));
    // These records hold the session and the input but no terminal. Which terminal was chosen is
    // shown by the log line above and by `asked`.
    EXPECT_EQ(routes->callsOf(QStringLiteral("local")),
              QStringList({QStringLiteral("local ") + sessionId + QStringLiteral(" select:1"),
                           QStringLiteral("local ") + sessionId + QStringLiteral(" enter")}));
}

// The worker reads the island's pending question from a copy made before it left the main
// thread: it never waits for the main thread, which may itself be waiting on it.
TEST_F(LocalTerminalInputTest, TheWorkerReadsThePendingQuestionWithoutWaitingForTheMainThread)
{
    // Without a terminal the input would end before it reached the routes, and the promise below
    // would stay unfulfilled.
    routes->terminals.insert(sessionId, {QStringLiteral("/dev/pts/6"), std::nullopt});
    fake->onResolvePendingQuestionTuiState = [](const QString&) -> std::optional<QVariantMap> {
        return QVariantMap{{QStringLiteral("kind"), QStringLiteral("question")},
                           {QStringLiteral("title"), QStringLiteral("AskUserQuestion")}};
    };
    // Carries the title from the worker to this thread. A promise takes one value, and a second
    // set_value would throw, so the callback may run just once in this test.
    std::promise<QString> seen;
    routes->onPendingQuestion = [&](const std::optional<TuiState>& state) {
        seen.set_value(state ? state->title : QStringLiteral("none"));
    };
    // Started but not awaited. Whatever the send needs from the main thread has to be done by the
    // time this call returns, since the thread blocks on the future next.
    auto typed = input.send(sessionId, QStringLiteral("select:1"), QStringLiteral("/home/dev/project"), std::nullopt);
    std::future<QString> answer = seen.get_future();
    // The main thread waits without running its loop.
    EXPECT_EQ(answer.wait_for(5s), std::future_status::ready) << "the worker waited for the main thread";
    // Now the event loop runs, and the part of the task that comes back to the main thread can
    // finish.
    EXPECT_TRUE(QCoro::waitFor(std::move(typed)));
    EXPECT_EQ(answer.get(), QStringLiteral("AskUserQuestion"));
}

// ── The follow-up question watch ─────────────────────────────────────────────────────────────

TEST_F(LocalTerminalInputTest, AWatchWithoutATerminalLooksSixTimesThenGivesUp)
{
    runWatch(QStringLiteral("Claude"), 6);
    // Eight lines are the start, six attempts and the closing one. runWatch returns after the
    // sixth attempt's line, so the closing line has to be waited for separately.
    ASSERT_TRUE(waitUntil([&] { return watchLines().size() == 8; }, 5s));
    QStringList expected{QStringLiteral("[FollowUpQ] start sid=5f0c1a2b agent=Claude")};
    for (int attempt = 0; attempt < 6; ++attempt)
        expected << QStringLiteral("[FollowUpQ] attempt=%1 sid=5f0c1a2b no-tty").arg(attempt);
    expected << QStringLiteral("[FollowUpQ] exhausted sid=5f0c1a2b (no follow-up detected)");
    EXPECT_EQ(watchLines(), expected);
    // After giving up, the watch leaves no timer behind.
    EXPECT_EQ(clock->activeTimers(), 0);
}

// Without an agent name the screen is read as Claude's: its question recogniser finds the card.
TEST_F(LocalTerminalInputTest, AQuestionOnTheFirstLookIsPublishedAndEndsTheWatch)
{
    QStringList asked;
    // Starts true and is and-ed with each call, so one call from another thread turns it false for
    // good. That there was a call at all is shown by `asked`.
    bool onMainThread = true;
    fake->onFindTTYForRemotePrompt = [&](const QString& sid, const std::optional<QString>& folder,
                                             const std::optional<QString>& agent) -> std::optional<QString> {
        onMainThread = onMainThread && QThread::currentThread() == qApp->thread();
        asked << sid + u' ' + folder.value_or(QString()) + u' ' + agent.value_or(QString());
        return QStringLiteral("/dev/pts/7");
    };
    // One screen for the single look this test allows.
    routes->screens = {screenFixture("claude-question")};
    runWatch(std::nullopt, 1);
    ASSERT_TRUE(waitUntil([&] { return watchLines().size() == 3; }, 5s));
    // The missing agent name appears as lower-case "claude", whereas a name that was given is
    // logged as it was written.
    EXPECT_EQ(watchLines(), QStringList({QStringLiteral("[FollowUpQ] start sid=5f0c1a2b agent=claude"),
                                         QStringLiteral("[FollowUpQ] attempt=0 sid=5f0c1a2b parsed isQuestion=true"),
                                         QStringLiteral("[FollowUpQ] PUBLISH sid=5f0c1a2b")}));
    EXPECT_EQ(routes->callsOf(QStringLiteral("followUp")).size(), 1);
    EXPECT_TRUE(
        routes->callsOf(QStringLiteral("followUp")).value(0).startsWith(QStringLiteral("followUp ") + sessionId));
    EXPECT_EQ(routes->callsOf(QStringLiteral("capture")), QStringList{QStringLiteral("capture  /dev/pts/7")});
    // The finder was handed "claude" too: the default is filled in before the terminal is looked
    // for, not just for the log.
    EXPECT_EQ(asked, QStringList{sessionId + QStringLiteral(" /home/dev/project claude")});
    EXPECT_TRUE(onMainThread);

    // Real time for a wrongly continued watch to set its next timer, which the count below would
    // show.
    processEventsFor(100ms);
    EXPECT_EQ(clock->activeTimers(), 0) << "no further look";
    EXPECT_EQ(watchLines().size(), 3);
}

// The pager, a blank or unreadable screen and one without a question each end only their own
// look; the session's terminal stands in when the remote prompt's finds none.
TEST_F(LocalTerminalInputTest, ScreensWithoutAQuestionEndOnlyTheirLook)
{
    // The optional holds an empty name here instead of being empty itself. Both have to count as
    // no terminal found, or the session's own terminal would not be asked.
    fake->onFindTTYForRemotePrompt = [](const QString&, const std::optional<QString>&,
                                            const std::optional<QString>&) { return std::optional(QString()); };
    fake->onFindTTYForSession = [](const QString&) { return std::optional(QStringLiteral("/dev/pts/8")); };
    // The looks take the screens in this order, one each: the pager, blank lines, plain output, a
    // picker that parses but is no question, and at last the question.
    routes->screens = {QStringLiteral("● Worked for 2m\n  Showing detailed transcript · q to quit\n"),
                       QStringLiteral(" \n \n"), QStringLiteral("building…\nstill building"),
                       screenFixture("claude-model-picker"), screenFixture("claude-question")};
    runWatch(QStringLiteral("Claude"), 5);
    // Seven lines: the start, five attempts and the publication. A sixth look isn't needed, as the
    // question ends the watch.
    ASSERT_TRUE(waitUntil([&] { return watchLines().size() == 7; }, 5s));
    // mid(1) leaves out the start line. In the parse-nil line the screen's line break is written
    // as a backslash and an n, so the tail stays on one log line.
    EXPECT_EQ(watchLines().mid(1), QStringList({QStringLiteral("[FollowUpQ] attempt=0 sid=5f0c1a2b pager"),
                                                QStringLiteral("[FollowUpQ] attempt=1 sid=5f0c1a2b no-screen tty=/dev/pts/8"),
                                                QStringLiteral("[FollowUpQ] attempt=2 sid=5f0c1a2b parse-nil "
                                                               "tail=building…\\nstill building"),
                                                QStringLiteral("[FollowUpQ] attempt=3 sid=5f0c1a2b parsed isQuestion=false"),
                                                QStringLiteral("[FollowUpQ] attempt=4 sid=5f0c1a2b parsed isQuestion=true"),
                                                QStringLiteral("[FollowUpQ] PUBLISH sid=5f0c1a2b")}));
}

}  // namespace
