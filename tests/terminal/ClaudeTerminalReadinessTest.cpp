// The readiness wait and the trust confirmation over a scripted screen and a fake clock.
#include "terminal/ClaudeTerminalReadiness.h"

#include <QFile>
#include <QStringList>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

const QString trustScreen = QStringLiteral(
    " Accessing workspace:\n /home/dev/project\n Quick safety check: Is this a project you created or one you trust?\n"
    " Security guide\n ❯ 1. Yes, I trust this folder\n   2. No, exit\n Enter to confirm · Esc to cancel\n");
const QString readyScreen = QStringLiteral(" Claude Code\n────\n❯ \n────\n  ? for shortcuts\n");
const QString loggedOutScreen = QStringLiteral(" Not logged in · Run /login\n");

/// A terminal whose screen the test scripts: what it shows now, and what Enter turns it into.
class ScriptedTerminal {
public:
    QString screen;
    // Without a value, Enter is accepted but the screen stays as it was.
    std::optional<QString> afterEnter;
    /// What Enter through the visible terminal application turns it into; none: that Enter fails.
    std::optional<QString> afterVisibleEnter;
    /// The screen to show from the given pass on (counted by captures).
    QList<QPair<int, QString>> laterScreens;
    bool claudeRuns = true;
    int enters = 0;
    int visibleEnters = 0;
    int captures = 0;

    // The count rises before the comparison, so an entry {2, text} takes effect from the third
    // capture on. If several entries apply, the last in the list wins, so they belong in ascending
    // order. An entry that applies is set again on each capture and thus replaces what an Enter
    // has drawn.
    std::optional<QString> capture()
    {
        ++captures;
        for (const auto& [from, text] : laterScreens)
            if (captures > from)
                screen = text;
        return screen;
    }
    // Reports success even if the screen does not change, as with a key that was written to the
    // tty but had no effect on the prompt.
    bool pressEnter()
    {
        ++enters;
        if (afterEnter)
            screen = *afterEnter;
        return true;
    }
    bool pressEnterVisibly()
    {
        ++visibleEnters;
        if (afterVisibleEnter)
            screen = *afterVisibleEnter;
        return afterVisibleEnter.has_value();
    }
};

class ClaudeTerminalReadinessTest : public ::testing::Test {
protected:
    // Each call builds a new object, but all of them work on the fixture's terminal, clock and
    // records, so a test that waits twice has to reset what it counts.
    ClaudeTerminalReadiness make()
    {
        ClaudeTerminalReadiness::Dependencies deps;
        deps.captureScreen = [this](const QString&) { return terminal.capture(); };
        deps.claudeRunsOnTTY = [this](const QString&, const QString&, bool) {
            return ClaudeTerminalReadiness::ProcessCheck{terminal.claudeRuns, QStringLiteral("ttyRows=[<none>]")};
        };
        // Keeps the tty as it arrives here, which shows whether a short name was completed on the
        // way.
        deps.pressEnter = [this](const QString& tty) {
            enteredOn << tty;
            return terminal.pressEnter();
        };
        deps.pressEnterVisibly = [this](const QString&) { return terminal.pressEnterVisibly(); };
        deps.recoverFromTranscriptPager = [](const QString&, const QString&) {};
        // Records only whether a state was given: true for a state that is shown, false for one
        // that is cleared.
        deps.publishTuiState = [this](const QString&, const std::optional<TuiState>& state) { published << state.has_value(); };
        // Moves the fake clock by the requested time instead of sleeping, so limits that depend on
        // time are reached at once.
        deps.pause = [this](std::chrono::milliseconds duration) {
            pauses << duration;
            clock += duration;
        };
        deps.now = [this] { return clock; };
        deps.log = [this](const QString& line) { logs << line; };
        return ClaudeTerminalReadiness(std::move(deps));
    }

    [[nodiscard]] qsizetype logged(const QString& text) const
    {
        return std::count_if(logs.begin(), logs.end(), [&](const QString& line) { return line.contains(text); });
    }

    ScriptedTerminal terminal;
    // Starts an hour after the clock's zero, so a default time point lies well in the past.
    std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
    QList<std::chrono::milliseconds> pauses;
    QList<bool> published;
    QStringList enteredOn;
    QStringList logs;
};

TEST_F(ClaudeTerminalReadinessTest, AReadyScreenAnswersAtOnceOnTheFirstPassAndAfterAMomentLater)
{
    terminal.screen = readyScreen;
    EXPECT_TRUE(make().waitForClaudeTerminalInputReady("s1", "/dev/pts/4", std::nullopt, false, false));
    EXPECT_TRUE(pauses.isEmpty());
    EXPECT_EQ(published, QList<bool>{false}) << "the phone's terminal state is cleared";

    terminal.screen = QString();
    // laterScreens is compared with this count, and the first wait has already used one capture.
    terminal.captures = 0;
    terminal.laterScreens = {{2, readyScreen}};
    EXPECT_TRUE(make().waitForClaudeTerminalInputReady("s1", "/dev/pts/4", std::nullopt, false, false));
    // Two pauses separate the three captures; the third follows the ready screen, before the
    // answer is given. On a first pass that is already ready this last pause is left out.
    EXPECT_EQ(pauses, (QList<std::chrono::milliseconds>{120ms, 120ms, 120ms}));
}

TEST_F(ClaudeTerminalReadinessTest, ATrustPromptLeftToTheUserIsMirroredAtMostOncePerSecondUntilThePassesRunOut)
{
    terminal.screen = trustScreen;
    EXPECT_FALSE(make().waitForClaudeTerminalInputReady("s1", "/dev/pts/4", std::nullopt, false, false));
    // Each pass captures the screen exactly once, so the captures count the passes.
    EXPECT_EQ(terminal.captures, ClaudeTerminalReadiness::maximumPasses);
    EXPECT_EQ(terminal.enters, 0);
    const qsizetype awaiting = logged(QStringLiteral("trust prompt awaiting user sid=s1 tty=/dev/pts/4"));
    // With 350 ms per pass, a full second is over after three passes, at 1050 ms. Passes 0, 3, 6
    // and so on up to 78 then log a line, 27 in all, which lies within both bounds.
    EXPECT_GE(awaiting, 20);
    EXPECT_LE(awaiting, 28) << "80 passes 350 ms apart span 28 s";
    EXPECT_TRUE(published.contains(true)) << "the prompt is shown on the phone";
    EXPECT_EQ(logged(QStringLiteral("Claude terminal never became input-ready sid=s1 tty=/dev/pts/4")), 1);
}

TEST_F(ClaudeTerminalReadinessTest, AConfirmedTrustPromptLeadsToTheInputBox)
{
    terminal.screen = trustScreen;
    terminal.afterEnter = readyScreen;
    // The short tty name is completed before Enter is sent, while the log lines repeat it as the
    // caller gave it.
    EXPECT_TRUE(make().waitForClaudeTerminalInputReady("s1", "pts/4", std::nullopt, true, true));
    EXPECT_EQ(enteredOn, QStringList{QStringLiteral("/dev/pts/4")});
    EXPECT_EQ(logged(QStringLiteral("Claude terminal trust auto-confirm sid=s1 tty=pts/4 success=true bytes=1")), 1);
    // Attempt 0 means that the first look after the Enter already found the prompt gone.
    EXPECT_EQ(logged(QStringLiteral("Claude terminal trust advanced sid=s1 tty=pts/4 source=direct attempt=0")), 1);
}

TEST_F(ClaudeTerminalReadinessTest, AConfirmationThatLeavesThePromptIsNotRepeated)
{
    terminal.screen = trustScreen;
    // Neither Enter changes the screen here. The direct one reports success but leaves the prompt,
    // so the visible one is tried once and fails; the remaining passes must not press again.
    EXPECT_FALSE(make().waitForClaudeTerminalInputReady("s1", "/dev/pts/4", std::nullopt, true, false));
    EXPECT_EQ(terminal.enters, 1);
    EXPECT_EQ(terminal.visibleEnters, 1);
    EXPECT_EQ(logged(QStringLiteral("trust still visible sid=s1 tty=/dev/pts/4 source=direct")), 1);
    EXPECT_EQ(logged(QStringLiteral("trust visible-confirm sid=s1 tty=/dev/pts/4 success=false bytes=0")), 1);
}

TEST_F(ClaudeTerminalReadinessTest, AnEnterThatDidNotReachThePromptIsPressedThroughTheVisibleTerminal)
{
    terminal.screen = trustScreen;
    // Only the visible Enter has an effect, so the direct one has to come first and be seen to
    // leave the prompt in place.
    terminal.afterVisibleEnter = readyScreen;
    EXPECT_TRUE(make().waitForClaudeTerminalInputReady("s1", "/dev/pts/4", std::nullopt, true, false));
    EXPECT_EQ(terminal.enters, 1);
    EXPECT_EQ(terminal.visibleEnters, 1);
    EXPECT_EQ(logged(QStringLiteral("trust visible-confirm sid=s1 tty=/dev/pts/4 success=true bytes=1")), 1);
    EXPECT_EQ(logged(QStringLiteral("trust advanced sid=s1 tty=/dev/pts/4 source=visible attempt=0")), 1);
}

TEST_F(ClaudeTerminalReadinessTest, AnEmptyScreenGetsOneFallbackEnterAtTheEighthPass)
{
    // White space alone counts as no screen, so there is no prompt to recognise and the Enter is
    // sent without having seen one.
    terminal.screen = QStringLiteral("   \n");
    // This text is neither a prompt nor an input box, so readiness can only come from the check
    // that Claude runs on the tty.
    terminal.afterEnter = QStringLiteral("starting…");
    EXPECT_TRUE(make().waitForClaudeTerminalInputReady("s1", "/dev/pts/4", std::nullopt, true, false))
        << "Claude runs on the tty, so it is taken as ready 1.8 s after the Enter";
    EXPECT_EQ(terminal.enters, 1);
    EXPECT_EQ(logged(QStringLiteral("trust auto-confirm fallback sid=s1 tty=/dev/pts/4 reason=no-screen")), 1);
    EXPECT_EQ(logged(QStringLiteral("assuming input-ready after trust")), 1);
}

TEST_F(ClaudeTerminalReadinessTest, ALoggedOutScreenEndsTheWait)
{
    terminal.screen = loggedOutScreen;
    EXPECT_FALSE(make().waitForClaudeTerminalInputReady("s1", "/dev/pts/4", std::nullopt, true, false));
    // Confirming is allowed in this call, but a logged-out screen is not a trust prompt and gets
    // no Enter.
    EXPECT_EQ(terminal.enters, 0);
    EXPECT_EQ(logged(QStringLiteral("Claude terminal is logged out sid=s1 tty=/dev/pts/4")), 1);
}

TEST_F(ClaudeTerminalReadinessTest, TheProcessCheckLogsWhyATerminalDoesNotCount)
{
    terminal.claudeRuns = false;
    EXPECT_FALSE(make().checkClaudeTerminalReady("/dev/pts/4", "0123456789abcdef", true));
    // The session id is cut to its first eight characters and the tty loses its /dev/ prefix. The
    // text after the result is the detail supplied by the process check, passed on unchanged.
    EXPECT_EQ(logs, QStringList{QStringLiteral("[ClaudeReady] sid=01234567 tty=pts/4 result=false ttyRows=[<none>]")});
}

}  // namespace
