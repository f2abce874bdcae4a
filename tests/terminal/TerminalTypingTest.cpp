// Prompts and keys typed through the delivery table over a faked terminal.
#include "terminal/TerminalTyping.h"

#include "InputDriverFixture.h"
#include "support/ScreenFixtures.h"

using namespace std::chrono_literals;

namespace {

using TerminalTypingTest = InputDriverTest;

// ── Prompts ─────────────────────────────────────────────────────────────────────────────────

struct PromptCase {
    const char* name;
    QString text;
    // Attachments force the two-piece way whatever the length of the text.
    bool attachments;
    // True when the text and its Return are written apart, with a pause between them.
    bool split;
};

class PromptWriteTest : public TerminalTypingTest, public ::testing::WithParamInterface<PromptCase> {};

// Both ways must leave the same bytes: the clear keys, the text and one Return. They are told
// apart by the 180 ms pause and by the log line, which the one-piece way does not write.
TEST_P(PromptWriteTest, ShortSingleLinesGoInOnePieceAndTheRestInTwo)
{
    ASSERT_TRUE(typing().injectTerminalPrompt(target, GetParam().text, GetParam().attachments));
    EXPECT_EQ(typed(), clearBytes + GetParam().text + u'\r');
    EXPECT_EQ(pauses.contains(180ms), GetParam().split);
    EXPECT_EQ(realtime.filter(QStringLiteral("split inject sid=session-1 wrote=true submitted=true")).size(),
              GetParam().split ? 1 : 0);
}

// The limit is inclusive: 240 characters still go in one piece, 241 do not. A line feed splits
// even a text of seven characters, and "look" is split only for its attachments.
INSTANTIATE_TEST_SUITE_P(
    Prompts, PromptWriteTest,
    ::testing::Values(PromptCase{"limit", QString(240, u'a'), false, false},
                      PromptCase{"overLimit", QString(241, u'a'), false, true},
                      PromptCase{"lineFeed", QStringLiteral("one\ntwo"), false, true},
                      PromptCase{"attachments", QStringLiteral("look"), true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TerminalTypingTest, APartialWriteLeavesTheSessionDirtyAndLaterPromptsAreRefused)
{
    ttys->failAtByte = 6;  // the three clear keys, then three bytes of the prompt
    EXPECT_FALSE(typing().injectTerminalPrompt(target, QStringLiteral("hello world"), false));
    // Six bytes get through before the failure; three of them are clear keys, so the prompt's own
    // count is 3.
    EXPECT_TRUE(realtime.contains(QStringLiteral("combined inject failed sid=session-1 bytes=3")));
    EXPECT_TRUE(typing().isPromptBufferDirty(target.sessionId)) << "the clear after the partial write failed too";

    // The terminal still fails, so the next prompt cannot clear the leftover text. Comparing with
    // this copy proves that the refusal added no byte.
    const QByteArray before = ttys->pushed;
    EXPECT_FALSE(typing().injectTerminalPrompt(target, QStringLiteral("next"), false));
    EXPECT_EQ(ttys->pushed, before);
    EXPECT_TRUE(realtime.contains(QStringLiteral("refusing inject with uncleared dirty buffer sid=session-1")));

    // Once writing works again, the clear before the next prompt succeeds and takes the dirty mark
    // away, so a refused session recovers without a special call.
    ttys->failAtByte.reset();
    EXPECT_TRUE(typing().injectTerminalPrompt(target, QStringLiteral("next"), false));
    EXPECT_FALSE(typing().isPromptBufferDirty(target.sessionId));
}

TEST_F(TerminalTypingTest, AClearThatBreaksOffStopsAtTheFailingKeyAndRefusesThePrompt)
{
    // The first clear key gets through and the second fails. The remaining key and the prompt must
    // not follow, or the text would be added to whatever is still in the input line.
    ttys->failAtByte = 1;
    EXPECT_FALSE(typing().injectTerminalPrompt(target, QStringLiteral("hello"), false));
    EXPECT_EQ(typed(), QStringLiteral("\x15"));
    EXPECT_TRUE(realtime.contains(
        QStringLiteral("clear existing prompt buffer sid=session-1 tty=/dev/pts/4 success=false bytes=1")));
    EXPECT_TRUE(realtime.contains(
        QStringLiteral("refusing inject because existing prompt buffer could not be cleared sid=session-1")));
}

TEST_F(TerminalTypingTest, ThePagerIsClosedBeforeAPrompt)
{
    screens = {pagerScreen, pagerScreen, screenFixture("claude-idle")};
    ASSERT_TRUE(typing().injectTerminalPrompt(target, QStringLiteral("hi"), false));
    // The "q" has to come before the clear keys: while the pager is open, keys go to it and not to
    // the prompt.
    EXPECT_EQ(typed(), QStringLiteral("q") + clearBytes + QStringLiteral("hi\r"));
    EXPECT_TRUE(realtime.contains(QStringLiteral("pager recovery sid=session-1 tty=/dev/pts/4 success=true bytes=1")));
}

TEST_F(TerminalTypingTest, NothingIsReadOrTypedForThePagerOnTheMainThread)
{
    // Capturing a screen could block the main thread, so recovery does nothing there and still
    // reports success. The pager on screen makes sure there would have been something to do.
    onMainThread = true;
    screens = {pagerScreen};
    EXPECT_TRUE(typing().recoverFromTranscriptPager(target));
    EXPECT_EQ(captures, 0);
    EXPECT_EQ(typed(), QString());
}

TEST(TerminalTypingInputLine, OnlyTheInputLineCountsNotTheEchoAbove)
{
    const QString prompt = QStringLiteral("fix the tests");
    const auto holds = [&](const QStringList& lines) { return TerminalTyping::inputLineHoldsText(lines, prompt); };
    // The prompt marker makes a line the input line, with or without a box drawn around it; rules
    // above and below do not matter.
    EXPECT_TRUE(holds({QStringLiteral("────"), QStringLiteral("❯ fix the tests"), QStringLiteral("────")}));
    EXPECT_TRUE(holds({QStringLiteral("│ > fix the tests   │")}));
    EXPECT_FALSE(holds({QStringLiteral("> fix the tests"), QStringLiteral("● Working…"), QStringLiteral("❯")}))
        << "the agent's echo of a submitted prompt above an empty input line";
    // The text is there but no prompt marker stands before it, so finding the words somewhere in a
    // line is not enough.
    EXPECT_FALSE(holds({QStringLiteral("sending fix the tests")}));
}

}  // namespace
