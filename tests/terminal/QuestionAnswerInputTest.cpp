// An answer's keys, their diagnostics and the watch that follows, over a faked terminal.
#include "terminal/QuestionAnswerInput.h"

#include "InputDriverFixture.h"
#include "support/ScreenFixtures.h"

namespace {

using QuestionAnswerInputTest = InputDriverTest;

// ── Answers ─────────────────────────────────────────────────────────────────────────────────

TEST_F(QuestionAnswerInputTest, DiagnosticsShowTheScreenTailOnlyInDebugMode)
{
    screens = {screenFixture("claude-question")};
    // At 100 characters the keys are longer than what the diagnostic line prints. The byte dump
    // stops at 64 entries, each 78, the hex code of x, and nothing in the line marks the cut.
    const QString keys(100, u'x');
    answers().questionInjectDiagnostics(QStringLiteral("pre-inject/submit"), target, QStringLiteral("select:2"), keys,
                                       std::nullopt);
    ASSERT_EQ(realtime.size(), 2);
    EXPECT_EQ(realtime.at(0), QStringLiteral("[Qdiag] pre-inject/submit sid=session- tty=/dev/pts/4 superset=false "
                                             "raw=select:2 bytes=[") +
                                  QStringList(64, QStringLiteral("78")).join(u' ') +
                                  QStringLiteral("] kind=nil free=false opts={no-options}"));
    EXPECT_FALSE(realtime.at(1).contains(QStringLiteral("screen-tail")));

    // The list is emptied so that the count of 3 covers the second call alone. Debug mode puts the
    // screen tail between the byte line and the FRESH-parse line, which is why the checks below
    // look at indexes 1 and 2.
    realtime.clear();
    debug = true;
    const auto state = capture().captureAndParse(target.tty, QStringLiteral("Claude"));
    answers().questionInjectDiagnostics(QStringLiteral("pre-inject/submit"), target, QStringLiteral("select:2"), keys,
                                       state);
    ASSERT_EQ(realtime.size(), 3);
    EXPECT_TRUE(realtime.at(1).contains(QStringLiteral("screen-tail=")));
    EXPECT_TRUE(realtime.at(1).endsWith(QStringLiteral("enter to select · esc to cancel")));
    // In opts, each entry is the option's index from 0, its key, a star on the focused one and its
    // label, so 0:k=1* is the first option with the cursor on it.
    EXPECT_TRUE(realtime.at(2).startsWith(QStringLiteral("[Qdiag] pre-inject/submit sid=session- FRESH-parse kind=question "
                                                         "free=false opts={0:k=1* [Red] | 1:k=2 [Blue]")));
}

TEST_F(QuestionAnswerInputTest, AnEmptyAnswerTypesAndLogsNothing)
{
    // No keys means no attempt at all: the result equals a default-built one and not even a
    // diagnostic line is written.
    EXPECT_EQ(answers().injectQuestionAnswer(QString(), target), TerminalInjectionResult{});
    EXPECT_TRUE(realtime.isEmpty());
}

TEST_F(QuestionAnswerInputTest, AnAnswerWithoutAKeyboardRouteTakesTheDeliveryChain)
{
    // These are the arrow Down sequence and Return, four bytes in all: 1b 5b 42 0d. They must
    // reach the terminal unchanged, and bytes=4 in the line below counts them.
    const auto result = answers().injectQuestionAnswer(QStringLiteral("\x1b[B\r"), target);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(typed(), QStringLiteral("\x1b[B\r"));
    EXPECT_EQ(realtime, QStringList{QStringLiteral("[Qdiag] inject-path tty=/dev/pts/4 path=non-superset-detailed-fallback "
                                                   "success=true bytes=4 outBytes=[1b 5b 42 0d]")});
}

TEST_F(QuestionAnswerInputTest, AnUnreadableTerminalTimesOutAndIsMarkedDirty)
{
    const auto check = answers().verifyQuestionSubmission(target, QStringLiteral("Claude"), QStringLiteral("select:2"),
                                                         std::nullopt);
    EXPECT_EQ(check, (QuestionAnswerInput::SubmissionCheck{false, QuestionAnswerInput::notSubmittedMessage, {}}));
    // No screens are set, so each of the seven checks finds an empty screen before the watch gives
    // up at 3420 ms.
    EXPECT_EQ(realtime.filter(QStringLiteral("screen=empty")).size(), 7);
    EXPECT_TRUE(realtime.last().contains(QStringLiteral("elapsedMs=3420 outcome=no-change-timeout")));
    EXPECT_TRUE(published.isEmpty());
    // Besides returning the not-submitted message, a timeout leaves the session's prompt buffer
    // marked dirty and publishes no new state.
    EXPECT_TRUE(typing().isPromptBufferDirty(target.sessionId));
}

TEST_F(QuestionAnswerInputTest, APagerCheckCountsAndAMenuThatIsNoQuestionEndsTheWatch)
{
    // The fake terminal shows these screens in turn. A pager is logged as a check of its own and
    // the watch goes on; the model picker is a menu of kind selection, not a question, so the
    // answer counts as submitted and the picker's title is published.
    screens = {pagerScreen, pagerScreen, screenFixture("claude-idle"), screenFixture("claude-model-picker")};
    const auto check = answers().verifyQuestionSubmission(target, QStringLiteral("Claude"), QStringLiteral("select:2"),
                                                         std::nullopt);
    EXPECT_EQ(check, (QuestionAnswerInput::SubmissionCheck{true, {}, {}}));
    EXPECT_TRUE(realtime.contains(QStringLiteral("[Qdiag] verify-tick sid=session- elapsedMs=120 screen=pager")));
    EXPECT_TRUE(realtime.contains(
        QStringLiteral("[Qdiag] verify-EXIT sid=session- elapsedMs=300 outcome=submitted-progressed kind=selection")));
    EXPECT_EQ(published, QStringList{QStringLiteral("Select model")});
}

}  // namespace
