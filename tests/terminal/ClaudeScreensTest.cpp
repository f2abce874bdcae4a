// The Claude screen classifiers over screens the real program drew, and the cases around them.
#include "terminal/ClaudeScreens.h"
#include "support/ScreenFixtures.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace ClaudeScreens;

namespace {

// The answers of all four classifiers for one screen. They do not exclude each other: the recorded
// trust screen is also a workspace prompt. Comparing them together also checks what a screen must
// not be taken for.
struct Classes {
    bool trust = false;
    bool workspace = false;
    bool loggedOut = false;
    bool ready = false;
    bool operator==(const Classes&) const = default;
};

// GoogleTest finds this function by argument lookup and uses it in failure messages; without it a
// mismatch would be printed as raw bytes.
void PrintTo(const Classes& c, std::ostream* os)
{
    *os << "{trust=" << c.trust << " workspace=" << c.workspace << " loggedOut=" << c.loggedOut << " ready=" << c.ready << "}";
}

Classes classify(const QString& screen)
{
    return {isClaudeTrustPrompt(screen), isClaudeWorkspaceAccessPrompt(screen), isClaudeLoggedOutScreen(screen),
            isClaudeInputReadyScreen(screen)};
}

struct RecordedScreen {
    const char* file;
    Classes expected;
};

class RecordedClaudeScreens : public ::testing::TestWithParam<RecordedScreen> {};

TEST_P(RecordedClaudeScreens, AreClassifiedAsTheyLook)
{
    const QString screen = screenFixture(GetParam().file);
    // A fixture that is missing or empty could otherwise pass as one of the screens that are
    // expected to match no class.
    ASSERT_FALSE(screen.isEmpty()) << GetParam().file;
    EXPECT_EQ(classify(screen), GetParam().expected);
}

// Fields that are not named stay false, so an empty pair of braces expects that none of the
// classifiers accepts the screen.
INSTANTIATE_TEST_SUITE_P(
    RealClaude, RecordedClaudeScreens,
    ::testing::Values(RecordedScreen{"claude-trust", {.trust = true, .workspace = true}},
                      RecordedScreen{"claude-ready-full", {.ready = true}},
                      RecordedScreen{"claude-idle", {.ready = true}},
                      RecordedScreen{"claude-working", {}},
                      RecordedScreen{"claude-model-picker", {}},
                      RecordedScreen{"claude-bash-approval", {}},
                      RecordedScreen{"claude-question", {}}));

const QString statusLine = QStringLiteral("Model: Opus · Ctx: 12%");

// The name is printed on failure only. The tests themselves are named by index, because GoogleTest
// does not allow spaces or punctuation in test names.
struct Case {
    const char* name;
    QString screen;
    Classes expected;
};

class ClaudeScreenCases : public ::testing::TestWithParam<Case> {};

TEST_P(ClaudeScreenCases, Classify)
{
    EXPECT_EQ(classify(GetParam().screen), GetParam().expected) << GetParam().name;
}

// The two marker cases surround the limit of 16 lines. With 14 filler lines the marker, the filler
// and the status line make exactly 16, so the marker is just inside. With 16 filler lines there
// are 18, and the marker is two lines too high. The cases with two signals on one screen fix the
// precedence: a confirmation or a logged-out notice outweighs an input box below it.
INSTANTIATE_TEST_SUITE_P(
    Rules, ClaudeScreenCases,
    ::testing::Values(
        Case{"status line and a '> ' input line", statusLine + QStringLiteral("\nhistory\n> "), {.ready = true}},
        Case{"a confirmation anywhere wins", QStringLiteral("PRESS ENTER TO CONFIRM\n") + statusLine + QStringLiteral("\n> "), {}},
        Case{"no status line", QStringLiteral("history\n❯ "), {}},
        Case{"remote control needs no status line", QStringLiteral("/Remote-Control is active"), {.ready = true}},
        Case{"marker above the bottom 16 lines", QStringLiteral("❯\n") + QStringLiteral("x\n").repeated(16) + statusLine, {}},
        Case{"marker in the bottom 16 lines", QStringLiteral("❯\n") + QStringLiteral("x\n").repeated(14) + statusLine, {.ready = true}},
        Case{"logged out, words spread", QStringLiteral("Not  logged\tin\n· Run /lo\ngin"), {.loggedOut = true}},
        Case{"logged out beats a ready box", QStringLiteral("NOT LOGGED IN · run /login\n") + statusLine + QStringLiteral("\n> "),
             {.loggedOut = true}},
        Case{"escapes, returns and no-break spaces",
             QStringLiteral("\x1b[1mQuick\u00a0safety check\x1b[0m\rYes, I trust this folder\x1b\r\nEnter to\u00a0confirm"),
             {.trust = true}},
        Case{"a question is not the input box", statusLine + QStringLiteral("\nWould you like to proceed?\n❯ 1. Yes"), {}}),
    [](const auto& info) { return std::to_string(info.index); });

}  // namespace
