// The driver over a faked terminal: bytes land in a recording tty device, and screens come
// from a script, one per capture (the last one repeats).
#include "terminal/TerminalInputDriver.h"

#include "InjectorFixture.h"
#include "support/ScreenFixtures.h"

#include <QFile>
#include <QJsonArray>

using namespace std::chrono_literals;

namespace {

// The wording the driver recognises as the transcript pager. Tests script it as a screen to make
// the driver leave the pager with q.
const QString pagerScreen = QStringLiteral("● Worked for 2m\n  Showing detailed transcript · q to quit\n");
// Ctrl-U, Ctrl-A and Ctrl-K: delete back to the line start, go to the line start, delete to the
// line end. These three bytes are expected ahead of a prompt, so byte counts in the failure tests
// have to allow for them.
const QString clearBytes = QStringLiteral("\x15\x01\x0b");

class TerminalInputDriverTest : public InjectorTest {
protected:
    // Builds the driver on the first call and returns the same one afterwards, so a dirty mark set
    // by one call is still there for the next. The callbacks capture `this` and read the fields
    // when they run, which lets a test change `screens`, `debug` or `onMainThread` after the
    // driver exists.
    TerminalInputDriver& driver()
    {
        if (!m_driver) {
            TerminalInputDriver::Dependencies deps;
            // `screenForTyped` wins over `screens` when both are set. With screens {a, b} the
            // first capture takes a, and later ones return b without removing it. An empty list
            // yields nullopt, which stands for a terminal that cannot be read. The counter goes up
            // in all of these cases.
            deps.captureScreen = [this](const QString&) -> std::optional<QString> {
                ++captures;
                if (screenForTyped)
                    return screenForTyped(typed());
                if (screens.isEmpty())
                    return std::nullopt;
                return screens.size() > 1 ? screens.takeFirst() : screens.first();
            };
            // Records the wait instead of sleeping, so tests run at once and can assert both that
            // a certain pause was requested and exact figures such as elapsedMs=3420.
            deps.pause = [this](std::chrono::milliseconds duration) { pauses.append(duration); };
            deps.isMainThread = [this] { return onMainThread; };
            deps.realtimeLog = [this](const QString& line) { realtime << line; };
            // A nullopt state is a request to clear, and is stored as a marker so that `published`
            // keeps clears and shown titles in one ordered list.
            deps.publishTuiState = [this](const QString&, const std::optional<TuiState>& state,
                                          const std::optional<QDateTime>&) {
                published << (state ? state->title : QStringLiteral("<cleared>"));
            };
            // Shares the list with the state callback. The marker tells a published question apart
            // from a state, and its content is not kept.
            deps.publishQuestion = [this](const QString&, const QJsonArray&) {
                published << QStringLiteral("<question>");
            };
            deps.debugMode = [this] { return debug; };
            deps.now = [] { return QDateTime(QDate(2026, 12, 14), QTime(11, 0), Qt::UTC); };
            m_driver = std::make_unique<TerminalInputDriver>(injector(), std::move(deps));
        }
        return *m_driver;
    }

    // Everything written to the fake tty since the last clear of `pushed`, control keys included.
    // Expectations on it therefore cover the order of clearing, text and Return as well as the
    // text.
    [[nodiscard]] QString typed() const { return QString::fromUtf8(ttys->pushed); }

    // The last member is the agent's process group. With nullopt the driver has no group to
    // compare with the terminal's foreground; tests that pass 4242 instead see their keys refused.
    const TerminalInputTarget target{QStringLiteral("session-1"), QStringLiteral("/dev/pts/4"), std::nullopt};
    // Consumed from the front down to the last entry. Left empty, the terminal counts as
    // unreadable, which several tests rely on.
    QStringList screens;
    /// When set, the screen follows what was typed so far instead of `screens`.
    std::function<QString(const QString& typed)> screenForTyped;
    QStringList realtime;
    QStringList published;
    int captures = 0;
    bool debug = false;

private:
    std::unique_ptr<TerminalInputDriver> m_driver;
};

// ── Prompts ─────────────────────────────────────────────────────────────────────────────────

struct PromptCase {
    const char* name;
    QString text;
    bool attachments;
    // Whether the text and its Return are expected as two writes with a pause between them.
    bool split;
};

class PromptWriteTest : public TerminalInputDriverTest, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(PromptWriteTest, ShortSingleLinesGoInOnePieceAndTheRestInTwo)
{
    ASSERT_TRUE(driver().injectTerminalPrompt(target, GetParam().text, GetParam().attachments));
    // The bytes are the same for one write or two, so the split can only be seen in the pause and
    // the log line checked next.
    EXPECT_EQ(typed(), clearBytes + GetParam().text + u'\r');
    // The 180 ms pause separates the text from its Return, and should appear in the split cases
    // only.
    EXPECT_EQ(pauses.contains(180ms), GetParam().split);
    EXPECT_EQ(realtime.filter(QStringLiteral("split inject sid=session-1 wrote=true submitted=true")).size(),
              GetParam().split ? 1 : 0);
}

// The length limit is inclusive: 240 characters go in one piece and 241 are split. A line feed or
// an attachment forces the split however short the text is, as with the four characters of "look".
INSTANTIATE_TEST_SUITE_P(
    Prompts, PromptWriteTest,
    ::testing::Values(PromptCase{"limit", QString(240, u'a'), false, false},
                      PromptCase{"overLimit", QString(241, u'a'), false, true},
                      PromptCase{"lineFeed", QStringLiteral("one\ntwo"), false, true},
                      PromptCase{"attachments", QStringLiteral("look"), true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TerminalInputDriverTest, APartialWriteLeavesTheSessionDirtyAndLaterPromptsAreRefused)
{
    ttys->failAtByte = 6;  // the three clear keys, then three bytes of the prompt
    EXPECT_FALSE(driver().injectTerminalPrompt(target, QStringLiteral("hello world"), false));
    // Only prompt bytes are counted: of the six that got through, three were clear keys and three
    // were "hel".
    EXPECT_TRUE(realtime.contains(QStringLiteral("combined inject failed sid=session-1 bytes=3")));
    EXPECT_TRUE(driver().isPromptBufferDirty(target.sessionId)) << "the clear after the partial write failed too";

    const QByteArray before = ttys->pushed;
    // The tty still fails, so the leftover text cannot be cleared. The new prompt has to be
    // refused, or it would be appended to "hel" and submitted with it.
    EXPECT_FALSE(driver().injectTerminalPrompt(target, QStringLiteral("next"), false));
    EXPECT_EQ(ttys->pushed, before);
    EXPECT_TRUE(realtime.contains(QStringLiteral("refusing inject with uncleared dirty buffer sid=session-1")));

    // The dirty mark is no permanent lock. Once the tty accepts bytes again, the same prompt goes
    // through and the mark is removed.
    ttys->failAtByte.reset();
    EXPECT_TRUE(driver().injectTerminalPrompt(target, QStringLiteral("next"), false));
    EXPECT_FALSE(driver().isPromptBufferDirty(target.sessionId));
}

TEST_F(TerminalInputDriverTest, AClearThatBreaksOffStopsAtTheFailingKey)
{
    // The first key gets through and the second fails. The third must not be tried, so only Ctrl-U
    // is found on the tty and the log reports one byte.
    ttys->failAtByte = 1;
    EXPECT_FALSE(driver().clearTerminalPromptBuffer(target));
    EXPECT_EQ(typed(), QStringLiteral("\x15"));
    EXPECT_TRUE(realtime.contains(
        QStringLiteral("clear existing prompt buffer sid=session-1 tty=/dev/pts/4 success=false bytes=1")));
}

TEST_F(TerminalInputDriverTest, ThePagerIsClosedBeforeAPrompt)
{
    // The first two captures show the pager and later ones the idle prompt, so the driver sees the
    // pager and then sees it gone.
    screens = {pagerScreen, pagerScreen, screenFixture("claude-idle")};
    ASSERT_TRUE(driver().injectTerminalPrompt(target, QStringLiteral("hi"), false));
    // The q has to come before the clear keys, because until the pager closes it would receive the
    // keys meant for the input line.
    EXPECT_EQ(typed(), QStringLiteral("q") + clearBytes + QStringLiteral("hi\r"));
    EXPECT_TRUE(realtime.contains(QStringLiteral("pager recovery sid=session-1 tty=/dev/pts/4 success=true bytes=1")));
}

TEST_F(TerminalInputDriverTest, NothingIsReadOrTypedForThePagerOnTheMainThread)
{
    onMainThread = true;
    screens = {pagerScreen};
    // True here means that nothing stands in the way of going on, not that the pager was closed:
    // it is still on the scripted screen, and zero captures show that the thread check comes
    // before any reading.
    EXPECT_TRUE(driver().recoverFromTranscriptPager(target));
    EXPECT_EQ(captures, 0);
    EXPECT_EQ(typed(), QString());
}

TEST(TerminalInputDriverPendingPrompt, OnlyTheInputLineCountsNotTheEchoAbove)
{
    const QString prompt = QStringLiteral("fix the tests");
    // The function is static and works on plain lines, so this test needs neither the fixture nor
    // a fake terminal.
    const auto holds = [&](const QStringList& lines) { return TerminalInputDriver::inputLineHoldsText(lines, prompt); };
    // Both prompt signs are accepted, and so is a box whose border and padding surround the text.
    EXPECT_TRUE(holds({QStringLiteral("────"), QStringLiteral("❯ fix the tests"), QStringLiteral("────")}));
    EXPECT_TRUE(holds({QStringLiteral("│ > fix the tests   │")}));
    EXPECT_FALSE(holds({QStringLiteral("> fix the tests"), QStringLiteral("● Working…"), QStringLiteral("❯")}))
        << "the agent's echo of a submitted prompt above an empty input line";
    // The text is there but no prompt sign leads the line, so it is ordinary output.
    EXPECT_FALSE(holds({QStringLiteral("sending fix the tests")}));
}

// ── Answers ─────────────────────────────────────────────────────────────────────────────────

TEST_F(TerminalInputDriverTest, DiagnosticsShowTheScreenTailOnlyInDebugMode)
{
    screens = {screenFixture("claude-question")};
    // Longer than the dump allows: of the 100 keys only the first 64 appear, each as 78, the hex
    // code of x.
    const QString keys(100, u'x');
    driver().questionInjectDiagnostics(QStringLiteral("pre-inject/submit"), target, QStringLiteral("select:2"), keys,
                                       std::nullopt);
    ASSERT_EQ(realtime.size(), 2);
    // The session id is cut to its first eight characters in these lines, so "session-1" appears
    // as "session-". The kind is nil because no parsed state was passed in.
    EXPECT_EQ(realtime.at(0), QStringLiteral("[Qdiag] pre-inject/submit sid=session- tty=/dev/pts/4 superset=false "
                                             "raw=select:2 bytes=[") +
                                  QStringList(64, QStringLiteral("78")).join(u' ') +
                                  QStringLiteral("] kind=nil free=false opts={no-options}"));
    EXPECT_FALSE(realtime.at(1).contains(QStringLiteral("screen-tail")));

    realtime.clear();
    debug = true;
    // The single scripted screen repeats, so this capture does not use up the one that the
    // diagnostics read themselves.
    const auto state = driver().captureAndParse(target.tty, QStringLiteral("Claude"));
    driver().questionInjectDiagnostics(QStringLiteral("pre-inject/submit"), target, QStringLiteral("select:2"), keys,
                                       state);
    // Debug mode adds the screen tail as the second line, which puts the fresh parse at index 2.
    ASSERT_EQ(realtime.size(), 3);
    EXPECT_TRUE(realtime.at(1).contains(QStringLiteral("screen-tail=")));
    EXPECT_TRUE(realtime.at(1).endsWith(QStringLiteral("enter to select · esc to cancel")));
    // Each option is listed as its index, its key and its label, and the star marks the focused
    // one: here Red, with key 1 at index 0.
    EXPECT_TRUE(realtime.at(2).startsWith(QStringLiteral("[Qdiag] pre-inject/submit sid=session- FRESH-parse kind=question "
                                                         "free=false opts={0:k=1* [Red] | 1:k=2 [Blue]")));
}

TEST_F(TerminalInputDriverTest, AnEmptyAnswerTypesAndLogsNothing)
{
    // An empty answer gives the default result, and the empty log shows that the driver returns
    // before reaching any delivery path.
    EXPECT_EQ(driver().injectQuestionAnswer(QString(), target), TerminalInjectionResult{});
    EXPECT_TRUE(realtime.isEmpty());
}

TEST_F(TerminalInputDriverTest, AnAnswerWithoutAKeyboardRouteTakesTheDeliveryChain)
{
    // Down arrow and Return: four bytes, since the arrow alone is the three-byte sequence 1b 5b
    // 42.
    const auto result = driver().injectQuestionAnswer(QStringLiteral("\x1b[B\r"), target);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(typed(), QStringLiteral("\x1b[B\r"));
    // The whole log is compared, so a second delivery attempt or an extra line would fail the
    // test.
    EXPECT_EQ(realtime, QStringList{QStringLiteral("[Qdiag] inject-path tty=/dev/pts/4 path=non-superset-detailed-fallback "
                                                   "success=true bytes=4 outBytes=[1b 5b 42 0d]")});
}

TEST_F(TerminalInputDriverTest, AnUnreadableTerminalTimesOutAndIsMarkedDirty)
{
    // No screens are scripted, so each check reads nothing. Seven empty checks run up to 3420 ms,
    // and then the answer counts as not submitted.
    const auto check = driver().verifyQuestionSubmission(target, QStringLiteral("Claude"), QStringLiteral("select:2"),
                                                         std::nullopt);
    EXPECT_EQ(check, (TerminalInputDriver::SubmissionCheck{false, TerminalInputDriver::notSubmittedMessage, {}}));
    EXPECT_EQ(realtime.filter(QStringLiteral("screen=empty")).size(), 7);
    EXPECT_TRUE(realtime.last().contains(QStringLiteral("elapsedMs=3420 outcome=no-change-timeout")));
    EXPECT_TRUE(published.isEmpty());
    // The keys may still sit in the agent's input line, so the session is marked dirty and the
    // next prompt has to clear it first.
    EXPECT_TRUE(driver().isPromptBufferDirty(target.sessionId));
}

TEST_F(TerminalInputDriverTest, APagerCheckCountsAndAMenuThatIsNoQuestionEndsTheWatch)
{
    // The question is never seen again: the pager comes first, then the idle screen, then the
    // model picker. A pager screen is logged as a check of its own and does not end the watch.
    screens = {pagerScreen, pagerScreen, screenFixture("claude-idle"), screenFixture("claude-model-picker")};
    const auto check = driver().verifyQuestionSubmission(target, QStringLiteral("Claude"), QStringLiteral("select:2"),
                                                         std::nullopt);
    EXPECT_EQ(check, (TerminalInputDriver::SubmissionCheck{true, {}, {}}));
    EXPECT_TRUE(realtime.contains(QStringLiteral("[Qdiag] verify-tick sid=session- elapsedMs=120 screen=pager")));
    EXPECT_TRUE(realtime.contains(
        QStringLiteral("[Qdiag] verify-EXIT sid=session- elapsedMs=300 outcome=submitted-progressed kind=selection")));
    // The menu that replaced the question is proof that the answer went through, and its state is
    // published so that the display follows the terminal.
    EXPECT_EQ(published, QStringList{QStringLiteral("Select model")});
}

// ── Screen state after input ────────────────────────────────────────────────────────────────

TEST_F(TerminalInputDriverTest, ARefreshAfterAModelCommandReturnsTheAgentsConfirmation)
{
    screens = {screenFixture("claude-idle"), screenFixture("claude-model-kept")};
    const auto refresh = driver().refreshTuiStateAfterInput(target.sessionId, target.tty, QStringLiteral("Claude"),
                                                            QStringLiteral("/model opus"), std::nullopt, std::nullopt);
    // The confirmation is found in the screen text and returned apart from the state. The screen
    // holds no menu, so what gets published is a clear.
    ASSERT_TRUE(refresh.confirmation);
    EXPECT_TRUE(refresh.confirmation->contains(QStringLiteral("Kept model as Opus 5.5")));
    EXPECT_EQ(published, QStringList{QStringLiteral("<cleared>")});
}

TEST_F(TerminalInputDriverTest, ARefreshAfterAnAnswerThatChangedNothingPublishesNothing)
{
    // One repeating screen means that the parsed state stays equal to `before` however often the
    // refresh looks.
    screens = {screenFixture("claude-question")};
    const auto before = driver().captureAndParse(target.tty, QStringLiteral("Claude"));
    ASSERT_TRUE(before);
    const auto refresh = driver().refreshTuiStateAfterInput(target.sessionId, target.tty, QStringLiteral("Claude"),
                                                            QStringLiteral("select:2"), before, std::nullopt);
    // Publishing the unchanged state would present the question that was just answered as if it
    // were new, so the refresh gives up with an empty result.
    EXPECT_EQ(refresh, TerminalInputDriver::Refresh{});
    EXPECT_TRUE(published.isEmpty());
    // The refresh polls until its attempts run out. The count includes the capture made for
    // `before`.
    EXPECT_EQ(captures, 11);
}

TEST_F(TerminalInputDriverTest, ACaptureAfterInputRetriesOnceThenClears)
{
    screens = {screenFixture("claude-idle")};
    // The last argument allows clearing. An idle screen parses to no state, so after the second
    // look the old state is withdrawn and the log says clear=true.
    EXPECT_FALSE(driver().captureTerminalTuiAfterInput(target.sessionId, target.tty, QStringLiteral("Claude"), true));
    EXPECT_EQ(captures, 2);
    EXPECT_EQ(published, QStringList{QStringLiteral("<cleared>")});
    EXPECT_TRUE(logs.contains(QStringLiteral("terminal tui not detected sid=session- tty=/dev/pts/4 clear=true")));
}

// ── Model changes ───────────────────────────────────────────────────────────────────────────

TEST_F(TerminalInputDriverTest, AModelChangeTheAgentDoesNotConfirmIsReportedButNotRecorded)
{
    // The idle screen repeats, so no confirmation ever appears after the command.
    screens = {screenFixture("claude-idle")};
    AgentModelSelectionPayload payload;
    // The full model name is reduced to the alias that the slash command takes: "claude-opus-5" is
    // typed as "opus".
    payload.modelValue = QStringLiteral("claude-opus-5");
    payload.effort = QStringLiteral("not supported");
    const auto change = driver().applyModelViaSlashCommand(target, QStringLiteral("Claude"), payload);
    // The text is returned as a message while `confirmations` stays empty, so a caller can tell a
    // hoped-for change from one that the agent confirmed.
    EXPECT_EQ(change, (TerminalCommandResult{.message = QStringLiteral("Set model to opus (unconfirmed)")}));
    // Ending on the model command also shows that the "not supported" effort led to no further
    // command.
    EXPECT_TRUE(typed().endsWith(QStringLiteral("/model opus\r")));
}

TEST_F(TerminalInputDriverTest, AConfirmedModelChangeIsRecordedAndAMissingAliasTypesNothing)
{
    // The confirmation must be missing from the screens read before typing and turn up afterwards,
    // because one that was already there would not count.
    screens = {screenFixture("claude-idle"), screenFixture("claude-idle"), screenFixture("claude-model-kept")};
    const auto change = driver().applyModelViaSlashCommand(target, QStringLiteral("Claude"),
                                                           {.modelValue = QStringLiteral("opus")});
    ASSERT_EQ(change.confirmations.size(), 1);
    EXPECT_TRUE(change.confirmations.first().contains(QStringLiteral("Kept model as Opus 5.5")));

    // Drops the bytes of the first command, so the emptiness check below speaks only for the
    // second call.
    ttys->pushed.clear();
    // "gpt-6" maps to no alias for this agent, and the call fails before even the clear keys are
    // typed.
    EXPECT_EQ(driver().applyModelViaSlashCommand(target, QStringLiteral("Claude"), {.modelValue = QStringLiteral("gpt-6")}).error,
              QStringLiteral("Model value is required"));
    EXPECT_TRUE(ttys->pushed.isEmpty());
}

// ── Key commands of the phone ───────────────────────────────────────────────────────────────

struct KeyCommandCase {
    const char* name;
    QString input;
    const char* screen;  ///< the fixture every capture shows; "" for an unreadable terminal
    QString typed;
    // Nullopt means that the command must succeed. The message is compared only in that case.
    std::optional<QString> error;
    QString message;
};

class KeyCommandTest : public TerminalInputDriverTest, public ::testing::WithParamInterface<KeyCommandCase> {};

TEST_P(KeyCommandTest, KeysArePlannedForWhatTheScreenShows)
{
    const KeyCommandCase& c = GetParam();
    // An empty name leaves `screens` empty, so captures return nothing.
    if (*c.screen)
        screens = {screenFixture(c.screen)};
    QElapsedTimer started;
    started.start();
    const auto result = driver().runTerminalInputCommand(target, QStringLiteral("Claude"), c.input, {}, started);
    EXPECT_EQ(typed(), c.typed);
    EXPECT_EQ(result.error, c.error);
    if (!c.error) {
        EXPECT_EQ(result.message, c.message);
    }
}

// Input is trimmed and matched without regard to case, yet a lone "Y" is typed unchanged.
// "focus:1" succeeds without typing because option 1 already has the focus, but fails without a
// screen, since the distance to move is unknown. "select:1" is refused on a permission menu, where
// it would approve a command instead of answering a question. A list of bare commas names no
// option.
INSTANTIATE_TEST_SUITE_P(
    Inputs, KeyCommandTest,
    ::testing::Values(
        KeyCommandCase{"enterAnyCase", QStringLiteral(" ENTER\n"), "", QStringLiteral("\r"), {},
                       QStringLiteral("Terminal input delivered")},
        KeyCommandCase{"upperCaseKeptAsIs", QStringLiteral("Y"), "", QStringLiteral("Y"), {},
                       QStringLiteral("Terminal input delivered")},
        KeyCommandCase{"arrow", QStringLiteral("left"), "", QStringLiteral("\x1b[D"), {},
                       QStringLiteral("Terminal input delivered")},
        KeyCommandCase{"focusOnTheFocusedOption", QStringLiteral("focus:1"), "claude-question", QString(), {},
                       QStringLiteral("Terminal focus unchanged")},
        KeyCommandCase{"focusWithoutAScreen", QStringLiteral("focus:1"), "", QString(),
                       QStringLiteral("Unsupported terminal input"), {}},
        KeyCommandCase{"unknownWord", QStringLiteral("jump"), "", QString(), QStringLiteral("Unsupported terminal input"), {}},
        KeyCommandCase{"answerOnAPermissionMenu", QStringLiteral("select:1"), "claude-bash-approval", QString(),
                       QStringLiteral("Question UI is not visible"), {}},
        KeyCommandCase{"onlyCommas", QStringLiteral("select_many: , ,"), "claude-question", QString(),
                       QStringLiteral("Unsupported terminal input"), {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The session model's pending question, as it stands in for a question the parser cannot read.
std::optional<TuiState> pendingColourQuestion()
{
    TuiOption red;
    red.key = QStringLiteral("1");
    red.label = QStringLiteral("Red");
    // The focus decides the keys: from option 1, "select:2" takes one down arrow and then Return.
    red.focused = true;
    TuiOption blue;
    blue.key = QStringLiteral("2");
    blue.label = QStringLiteral("Blue");
    TuiState question;
    question.kind = TuiState::kindQuestion;
    question.title = QStringLiteral("AskUserQuestion");
    question.subtitle = QStringLiteral("Which colour should the banner use?");
    question.command = QStringLiteral("ask_user_question");
    question.options = {red, blue};
    return question;
}

// A question the parser cannot read (here: its "Ask" header cut off) is answered from the pending
// question while its text shows, and the next question of the card is published once the keys went in.
TEST_F(TerminalInputDriverTest, AnAnswerPlannedOnThePendingQuestionIsTypedAndItsFollowUpPublished)
{
    // Before typing, the screen shows the question without its header, so the parser fails but the
    // text can still be found. Any typed key switches to the follow-up question.
    screenForTyped = [](const QString& typed) {
        return typed.isEmpty() ? screenFixture("claude-question-single").remove(QStringLiteral("Ask \u00B7 Colour"))
                               : screenFixture("claude-question");
    };
    QElapsedTimer started;
    started.start();
    const auto result = driver().runTerminalInputCommand(target, QStringLiteral("Claude"), QStringLiteral("select:2"),
                                                         pendingColourQuestion, started);
    EXPECT_EQ(typed(), QStringLiteral("\x1b[B\r"));
    EXPECT_FALSE(result.error);
    ASSERT_TRUE(result.state);
    // The pending question has two options, so three prove that the returned state was read from
    // the screen and not carried over.
    EXPECT_EQ(result.state->options.size(), 3) << "the follow-up question, as the screen shows it";
    EXPECT_TRUE(published.contains(QStringLiteral("<question>")));
    EXPECT_TRUE(realtime.filter(QStringLiteral("[Qdiag] pre-inject/remote-cmd")).size() >= 1);
    EXPECT_TRUE(result.durationMs);
}

// Anywhere the pending question is not seen, its answer would land in the agent's prompt (the
// arrow recalls an old prompt, Return submits it) or in whatever replaced the agent.
TEST_F(TerminalInputDriverTest, ThePendingQuestionStandsInOnlyWhereItIsSeen)
{
    // An idle prompt can be read but shows no question. The empty name gives an unreadable
    // terminal, and with no process group known nothing vouches for the agent.
    for (const char* screen : {"claude-idle", ""}) {
        screens = *screen ? QStringList{screenFixture(screen)} : QStringList{};
        // The driver is shared by both passes, so the log is emptied to count one line for each.
        realtime.clear();
        QElapsedTimer started;
        started.start();
        const auto result = driver().runTerminalInputCommand(target, QStringLiteral("Claude"),
                                                             QStringLiteral("select:2"), pendingColourQuestion, started);
        EXPECT_EQ(result.error, QStringLiteral("Question UI is not visible")) << screen;
        EXPECT_EQ(typed(), QString()) << screen;
        EXPECT_EQ(realtime.filter(QStringLiteral("[Qdiag] pending question not on screen sid=session-")).size(), 1)
            << screen;
    }
    // An unreadable screen with the agent's own process group known: the keys are planned, and
    // the foreground-group check at typing time decides.
    screens.clear();
    realtime.clear();
    const TerminalInputTarget agentKnown{target.sessionId, target.tty, 4242};
    QElapsedTimer started;
    started.start();
    const auto result = driver().runTerminalInputCommand(agentKnown, QStringLiteral("Claude"),
                                                         QStringLiteral("select:2"), pendingColourQuestion, started);
    // This is the error of failed typing, not "Question UI is not visible" as above, so planning
    // went ahead and the foreground check stopped the keys.
    EXPECT_EQ(result.error, QStringLiteral("Terminal input failed"));
    EXPECT_EQ(realtime.filter(QStringLiteral("path=refused-foreground-group")).size(), 1);
}

// ── The island's answers ───────────────────────────────────────────────────────────────────

// The pager covering the question is left first; the answer is then planned for the question.
TEST_F(TerminalInputDriverTest, AnIslandAnswerLeavesThePagerFirstAndCountsOnceTheQuestionMovesOn)
{
    // Three stages driven by the keys: the pager until q is typed, then the question, then the
    // idle prompt once Return is the last key.
    screenForTyped = [](const QString& typed) {
        if (typed.isEmpty())
            return pagerScreen;
        return typed.endsWith(u'\r') ? screenFixture("claude-idle") : screenFixture("claude-question");
    };
    const LocalTerminalInputResult result =
        driver().runLocalTerminalInput(target, QStringLiteral("Claude"), QStringLiteral("select:2"), {});
    EXPECT_EQ(typed(), QStringLiteral("q\x1b[B\r"));
    // Only the answer counts as injected: down arrow and Return make four bytes, and the q that
    // closed the pager is left out.
    EXPECT_EQ(result, (LocalTerminalInputResult{.stage = LocalTerminalInputResult::Stage::delivery,
                                                .delivered = true, .bytesInjected = 4}));
    EXPECT_EQ(realtime.filter(QStringLiteral("[Qdiag] pre-inject/submit sid=session-")).size(), 2)
        << "the plan and the fresh parse";
}

TEST_F(TerminalInputDriverTest, AnIslandAnswerTheQuestionIgnoresIsReportedAndLeavesTheInputDirty)
{
    // The question never leaves the screen, as if the agent had ignored the keys.
    screens = {screenFixture("claude-question")};
    const LocalTerminalInputResult result =
        driver().runLocalTerminalInput(target, QStringLiteral("Claude"), QStringLiteral("select:2"), {});
    EXPECT_EQ(typed(), QStringLiteral("\x1b[B\r"));
    // Delivery and submission are reported separately: the bytes reached the tty, but the question
    // did not move on.
    EXPECT_TRUE(result.delivered);
    EXPECT_EQ(result.notSubmitted, QStringLiteral("Terminal input did not submit"));
    EXPECT_TRUE(driver().isPromptBufferDirty(target.sessionId));
}

TEST_F(TerminalInputDriverTest, KeysAreRefusedWhenAnotherProgramHoldsTheTerminal)
{
    // The fake terminal's foreground group is not 4242, so even a plain Return is refused. It
    // could otherwise run something in whatever program took over.
    const TerminalInputTarget gone{target.sessionId, target.tty, 4242};
    QElapsedTimer started;
    started.start();
    const auto result = driver().runTerminalInputCommand(gone, QStringLiteral("Claude"), QStringLiteral("enter"), {}, started);
    EXPECT_EQ(result.error, QStringLiteral("Terminal input failed"));
    // The duration is reported for failures too.
    EXPECT_TRUE(result.durationMs);
    EXPECT_EQ(typed(), QString());
}

TEST_F(TerminalInputDriverTest, AnEnterThatConfirmsAModelChangeReportsTheConfirmation)
{
    screenForTyped = [](const QString& typed) {
        return typed.isEmpty() ? screenFixture("codex-idle") : screenFixture("codex-model-changed");
    };
    QElapsedTimer started;
    started.start();
    const auto result = driver().runTerminalInputCommand(target, QStringLiteral("Codex"), QStringLiteral("enter"), {}, started);
    // A confirmation found on the screen replaces the usual "Terminal input delivered" and is also
    // recorded in the list.
    EXPECT_EQ(result.message, QStringLiteral("Model changed to gpt-6.2-sol low"));
    EXPECT_EQ(result.confirmations, QStringList{result.message});
}

// ── Model pickers and command selections ────────────────────────────────────────────────────

TEST_F(TerminalInputDriverTest, ACodexModelIsChosenInThePickerAndTheConfirmationRecorded)
{
    // Each Return moves the terminal on: the picker, then the agent's confirmation. (The
    // parser reads no state from Codex's reasoning step, so that step ends the road here.)
    screenForTyped = [](const QString& typed) {
        static const char* const steps[] = {"codex-idle", "codex-model-picker", "codex-model-changed"};
        // The number of Returns picks the screen: none gives idle, one the picker, two or more the
        // confirmation. Arrows do not count, so the picker stays while the selection moves. The
        // explicit type is needed because `count` returns qsizetype and 2 is an int.
        return screenFixture(steps[std::min<qsizetype>(typed.count(u'\r'), 2)]);
    };
    const auto result = driver().applyModelViaPicker(
        target, QStringLiteral("Codex"),
        {.command = QStringLiteral("/model"), .modelDisplay = QStringLiteral("GPT-6.1 Terra"), .effort = QStringLiteral("high")});
    // The requested model sits two rows below the focused one, hence two down arrows between the
    // Return that opens the picker and the one that chooses.
    EXPECT_EQ(typed(), clearBytes + QStringLiteral("/model\r\x1b[B\x1b[B\r"));
    EXPECT_EQ(result.error, std::nullopt);
    // The text comes from the fixture and names another model than the one requested. The driver
    // passes on what the agent printed.
    EXPECT_EQ(result.confirmations, QStringList{QStringLiteral("Model changed to gpt-6.2-sol low")});
}

TEST_F(TerminalInputDriverTest, APickerThatStaysOnScreenDidNotFinish)
{
    screenForTyped = [](const QString& typed) {
        return screenFixture(typed.isEmpty() ? "codex-idle" : "codex-model-picker");
    };
    // No command is given here, and "/model" is still typed to open the picker.
    const auto result = driver().applyModelViaPicker(target, QStringLiteral("Codex"),
                                                     {.modelDisplay = QStringLiteral("GPT-6.2-Sol")});
    // The requested model already has the focus, so the second Return follows without arrows. The
    // picker then stays open, which is reported as an error although all keys were delivered.
    EXPECT_EQ(typed(), clearBytes + QStringLiteral("/model\r\r"));
    EXPECT_EQ(result.error, QStringLiteral("Model selector did not finish"));
}

TEST_F(TerminalInputDriverTest, AModelThePickerDoesNotListTypesNothingMore)
{
    screenForTyped = [](const QString& typed) {
        return screenFixture(typed.isEmpty() ? "codex-idle" : "codex-model-picker");
    };
    const auto result = driver().applyModelViaPicker(target, QStringLiteral("Codex"),
                                                     {.modelValue = QStringLiteral("nonexistent-9")});
    EXPECT_EQ(result.error, QStringLiteral("Requested model was not found in selector"));
    // The search fails before any arrow or choosing Return, so no other model gets picked by
    // accident.
    EXPECT_EQ(typed(), clearBytes + QStringLiteral("/model\r"));
}

TEST_F(TerminalInputDriverTest, ACommandSelectionIgnoresAConfirmationAlreadyOnScreen)
{
    // The same confirmation is on the screen before and after typing, so it may stem from an
    // earlier command and proves nothing about this one.
    screens = {screenFixture("claude-model-kept")};
    const auto result = driver().applyCommandSelection(target, QStringLiteral("Claude"), QStringLiteral("/model opus"),
                                                       QStringLiteral("Set model to opus"));
    // The expected text passed by the caller becomes the message, marked as unconfirmed, and
    // nothing is recorded.
    EXPECT_EQ(result.message, QStringLiteral("Set model to opus (unconfirmed)"));
    EXPECT_TRUE(result.confirmations.isEmpty());
}

}  // namespace
