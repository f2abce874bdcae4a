// Key commands and answers of the phone and the island over a faked terminal.
#include "terminal/TerminalKeyCommands.h"

#include "InputDriverFixture.h"
#include "support/ScreenFixtures.h"

namespace {

using TerminalKeyCommandsTest = InputDriverTest;

// ── Key commands of the phone ───────────────────────────────────────────────────────────────

struct KeyCommandCase {
    // Becomes the last part of the test's name, so it has to be unique within the list and made of
    // letters, digits or underscores.
    const char* name;
    QString input;
    const char* screen;  ///< the fixture every capture shows; "" for an unreadable terminal
    // What must reach the terminal, byte for byte. It is empty both for a refused command and for
    // one that needs no key.
    QString typed;
    // Unset where the command succeeds. A set value is compared whole, so a change of wording
    // fails the case.
    std::optional<QString> error;
    // Compared only when no error is expected; the error cases leave it empty.
    QString message;
};

// Joins the faked terminal with the parameter interface. GoogleTest builds a fresh fixture for
// each case, so nothing typed in one case shows up in the next.
class KeyCommandTest : public TerminalKeyCommandsTest, public ::testing::WithParamInterface<KeyCommandCase> {};

// Checks the typed bytes, the error and, on success, the message. The empty fourth argument hands
// in no pending question, so the plan can rest on nothing but the input and the screen.
TEST_P(KeyCommandTest, KeysArePlannedForWhatTheScreenShows)
{
    const KeyCommandCase& c = GetParam();
    // An empty name leaves the fixture's screen list as it was, which is how a case gets a
    // terminal that cannot be read.
    if (*c.screen)
        screens = {screenFixture(c.screen)};
    QElapsedTimer started;
    // An elapsed time is undefined on a QElapsedTimer that was never started, so the timer must
    // run before it is handed over.
    started.start();
    const auto result = keyCommands().runTerminalInputCommand(target, QStringLiteral("Claude"), c.input, {}, started);
    EXPECT_EQ(typed(), c.typed);
    EXPECT_EQ(result.error, c.error);
    if (!c.error) {
        EXPECT_EQ(result.message, c.message);
    }
}

// Named keys match whatever their case and surrounding blanks, so " ENTER\n" types one Return,
// while the single letter "Y" keeps its case. Menu commands depend on the screen: focus:1 types
// nothing when option 1 already has the focus, and fails when there is no screen to read. A
// permission menu is not a question, so select:1 is refused there, and a list of nothing but
// commas names no option to select.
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
    // Key planning starts from the focused option: with the focus on option 1, select:2 comes to
    // one step down.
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
TEST_F(TerminalKeyCommandsTest, AnAnswerPlannedOnThePendingQuestionIsTypedAndItsFollowUpPublished)
{
    // The screen depends on what was typed so far: the unreadable question until the first key
    // arrives, the readable one afterwards. That makes the second screen count as the follow-up.
    screenForTyped = [](const QString& typed) {
        return typed.isEmpty() ? screenFixture("claude-question-single").remove(QStringLiteral("Ask \u00B7 Colour"))
                               : screenFixture("claude-question");
    };
    QElapsedTimer started;
    started.start();
    // The pending question is handed over as a function, not as a value, so the command itself can
    // ask for it.
    const auto result = keyCommands().runTerminalInputCommand(target, QStringLiteral("Claude"), QStringLiteral("select:2"),
                                                         pendingColourQuestion, started);
    // One cursor-down moves from Red to Blue, and Return picks it.
    EXPECT_EQ(typed(), QStringLiteral("\x1b[B\r"));
    EXPECT_FALSE(result.error);
    ASSERT_TRUE(result.state);
    EXPECT_EQ(result.state->options.size(), 3) << "the follow-up question, as the screen shows it";
    EXPECT_TRUE(published.contains(QStringLiteral("<question>")));
    EXPECT_TRUE(realtime.filter(QStringLiteral("[Qdiag] pre-inject/remote-cmd")).size() >= 1);
    EXPECT_TRUE(result.durationMs);
}

// Anywhere the pending question is not seen, its answer would land in the agent's prompt (the
// arrow recalls an old prompt, Return submits it) or in whatever replaced the agent.
TEST_F(TerminalKeyCommandsTest, ThePendingQuestionStandsInOnlyWhereItIsSeen)
{
    // Two ways of not seeing the question: a readable screen that shows the idle prompt, and no
    // readable screen at all. Both must end in the same refusal with nothing typed.
    for (const char* screen : {"claude-idle", ""}) {
        screens = *screen ? QStringList{screenFixture(screen)} : QStringList{};
        // The log gathers over the passes, so without clearing it the count of 1 below would fail
        // in the second pass.
        realtime.clear();
        QElapsedTimer started;
        started.start();
        const auto result = keyCommands().runTerminalInputCommand(target, QStringLiteral("Claude"),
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
    // The third field is the process group expected in the foreground. The faked terminal does not
    // have 4242 there, so the check at typing time has something to refuse.
    const TerminalInputTarget agentKnown{target.sessionId, target.tty, 4242};
    QElapsedTimer started;
    started.start();
    const auto result = keyCommands().runTerminalInputCommand(agentKnown, QStringLiteral("Claude"),
                                                         QStringLiteral("select:2"), pendingColourQuestion, started);
    // A different error from the one in the loop above: planning went through, and the typing was
    // what failed.
    EXPECT_EQ(result.error, QStringLiteral("Terminal input failed"));
    EXPECT_EQ(realtime.filter(QStringLiteral("path=refused-foreground-group")).size(), 1);
}

// ── The island's answers ───────────────────────────────────────────────────────────────────

// The pager covering the question is left first; the answer is then planned for the question.
TEST_F(TerminalKeyCommandsTest, AnIslandAnswerLeavesThePagerFirstAndCountsOnceTheQuestionMovesOn)
{
    // Three stages driven by the typed text: the pager before any key, the question once "q" has
    // closed it, and the idle prompt as soon as the text ends in Return.
    screenForTyped = [](const QString& typed) {
        if (typed.isEmpty())
            return pagerScreen;
        // Only a Return moves the question on. After the cursor key alone the question is still on
        // screen, as it would be in a real terminal.
        return typed.endsWith(u'\r') ? screenFixture("claude-idle") : screenFixture("claude-question");
    };
    const LocalTerminalInputResult result =
        keyCommands().runLocalTerminalInput(target, QStringLiteral("Claude"), QStringLiteral("select:2"), {});
    EXPECT_EQ(typed(), QStringLiteral("q\x1b[B\r"));
    // The count covers the answer alone: the cursor sequence is three bytes and Return one, which
    // makes 4. The "q" that closed the pager is not part of it.
    EXPECT_EQ(result, (LocalTerminalInputResult{.stage = LocalTerminalInputResult::Stage::delivery,
                                                .delivered = true, .bytesInjected = 4}));
    EXPECT_EQ(realtime.filter(QStringLiteral("[Qdiag] pre-inject/submit sid=session-")).size(), 2)
        << "the plan and the fresh parse";
}

TEST_F(TerminalKeyCommandsTest, AnIslandAnswerTheQuestionIgnoresIsReportedAndLeavesTheInputDirty)
{
    // A single entry serves every capture, so the question looks the same after the answer as
    // before it.
    screens = {screenFixture("claude-question")};
    const LocalTerminalInputResult result =
        keyCommands().runLocalTerminalInput(target, QStringLiteral("Claude"), QStringLiteral("select:2"), {});
    EXPECT_EQ(typed(), QStringLiteral("\x1b[B\r"));
    // Delivery says only that the bytes reached the terminal. Whether the agent took them is told
    // apart by notSubmitted, so both can be set at once.
    EXPECT_TRUE(result.delivered);
    EXPECT_EQ(result.notSubmitted, QStringLiteral("Terminal input did not submit"));
    // Keys the agent did not act on may still sit in its input line, and the session stays marked
    // so that later typing takes them into account.
    EXPECT_TRUE(typing().isPromptBufferDirty(target.sessionId));
}

TEST_F(TerminalKeyCommandsTest, KeysAreRefusedWhenAnotherProgramHoldsTheTerminal)
{
    // Same session and terminal as the fixture's target, but with an expected process group that
    // is not the one in the foreground.
    const TerminalInputTarget gone{target.sessionId, target.tty, 4242};
    QElapsedTimer started;
    started.start();
    const auto result = keyCommands().runTerminalInputCommand(gone, QStringLiteral("Claude"), QStringLiteral("enter"), {}, started);
    EXPECT_EQ(result.error, QStringLiteral("Terminal input failed"));
    // The duration is filled in on failure too, so a caller can report it either way.
    EXPECT_TRUE(result.durationMs);
    EXPECT_EQ(typed(), QString());
}

TEST_F(TerminalKeyCommandsTest, AnEnterThatConfirmsAModelChangeReportsTheConfirmation)
{
    // The idle screen holds no confirmation before the key, so the line found afterwards must stem
    // from this Return.
    screenForTyped = [](const QString& typed) {
        return typed.isEmpty() ? screenFixture("codex-idle") : screenFixture("codex-model-changed");
    };
    QElapsedTimer started;
    started.start();
    const auto result = keyCommands().runTerminalInputCommand(target, QStringLiteral("Codex"), QStringLiteral("enter"), {}, started);
    EXPECT_EQ(result.message, QStringLiteral("Model changed to gpt-6.2-sol low"));
    // The same line serves as the message and as the single recorded confirmation.
    EXPECT_EQ(result.confirmations, QStringList{result.message});
}

}  // namespace
