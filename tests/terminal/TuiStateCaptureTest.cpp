// The screen read again after input, over a scripted screen.
#include "terminal/TuiStateCapture.h"

#include "InputDriverFixture.h"
#include "support/ScreenFixtures.h"

namespace {

using TuiStateCaptureTest = InputDriverTest;

// ── Screen state after input ────────────────────────────────────────────────────────────────

TEST_F(TuiStateCaptureTest, ARefreshAfterAModelCommandReturnsTheAgentsConfirmation)
{
    // The first scripted screen shows the agent idle and the second its reply, so the confirmation
    // can only come from reading the screen again.
    screens = {screenFixture("claude-idle"), screenFixture("claude-model-kept")};
    const auto refresh = capture().refreshTuiStateAfterInput(target.sessionId, target.tty, QStringLiteral("Claude"),
                                                            QStringLiteral("/model opus"), std::nullopt, std::nullopt);
    ASSERT_TRUE(refresh.confirmation);
    EXPECT_TRUE(refresh.confirmation->contains(QStringLiteral("Kept model as Opus 5.5")));
    // The confirmation is handed back to the caller, while the published state is just cleared.
    EXPECT_EQ(published, QStringList{QStringLiteral("<cleared>")});
}

TEST_F(TuiStateCaptureTest, ARefreshAfterAnAnswerThatChangedNothingPublishesNothing)
{
    screens = {screenFixture("claude-question")};
    // Serves as the baseline that the refresh compares with, and already uses up one capture.
    const auto before = capture().captureAndParse(target.tty, QStringLiteral("Claude"));
    ASSERT_TRUE(before);
    const auto refresh = capture().refreshTuiStateAfterInput(target.sessionId, target.tty, QStringLiteral("Claude"),
                                                            QStringLiteral("select:2"), before, std::nullopt);
    EXPECT_EQ(refresh, TuiStateCapture::Refresh{});
    EXPECT_TRUE(published.isEmpty());
    // One capture for the baseline plus ten by the refresh, which keeps looking for a change
    // before it gives up.
    EXPECT_EQ(captures, 11);
}

TEST_F(TuiStateCaptureTest, ACaptureAfterInputRetriesOnceThenClears)
{
    screens = {screenFixture("claude-idle")};
    EXPECT_FALSE(capture().captureTerminalTuiAfterInput(target.sessionId, target.tty, QStringLiteral("Claude"), true));
    // The first look and a single retry; only then is the state cleared.
    EXPECT_EQ(captures, 2);
    EXPECT_EQ(published, QStringList{QStringLiteral("<cleared>")});
    // The log line carries a shortened session id, cut after "session-".
    EXPECT_TRUE(logs.contains(QStringLiteral("terminal tui not detected sid=session- tty=/dev/pts/4 clear=true")));
}

}  // namespace
