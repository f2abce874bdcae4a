/*
 * Checks how captured Codex terminal text is turned into the approval prompt it shows, and whether
 * that prompt belongs to a given command. Screens are recordings or are put together row by row.
 * They go through parseCodexPromptScreen for the reason and command, and through
 * codexPromptMatchState for a three-way answer: true for a match, false for a mismatch or no live
 * prompt, nullopt when the screen cannot settle it. The last tests take the smaller steps on their
 * own, such as cleaning one row or spotting a cut-off command.
 */
#include "session/CodexPromptGrammar.h"

#include "ScreenTextFixtures.h"
#include "support/Recordings.h"
#include "support/ScreenFixtures.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

// The open is checked with EXPECT because gtest's ASSERT macros need a function that returns void.
// A recording that fails to open therefore marks the test as failed and still goes on, with an
// empty screen.
QString recordedFile(const QString& relative)
{
    QFile file(agentRecording(relative));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << relative.toStdString();
    return QString::fromUtf8(file.readAll());
}

// Rows are joined without a newline after the last one. They are decoded as UTF-8 because prompts
// hold characters such as › and │, which a Latin-1 reading would split into several.
QString lines(std::initializer_list<const char*> rows)
{
    QStringList text;
    for (const char* row : rows)
        text << QString::fromUtf8(row);
    return text.join(u'\n');
}

const QString kWrappedCommand = QStringLiteral(
    "printf '%s\\n' alpha-beta-gamma-delta-epsilon-zeta-eta-theta-iota-kappa-lambda-mu-nu-xi-omicron-pi-rho-"
    "sigma-tau-upsilon-phi-chi-psi-omega > greek-letters-list.txt && wc -l greek-letters-list.txt && cat "
    "greek-letters-list.txt");

// Screens recorded from the real Codex CLI.

TEST(CodexPromptGrammarTest, RecordedScreensParseToTheirReasonAndCommand)
{
    const auto exec = parseCodexPromptScreen(screenFixture("codex-exec-approval"));
    ASSERT_TRUE(exec);
    EXPECT_EQ(exec->reason, QStringLiteral("Allow writing hello.txt outside the sandbox?"));
    EXPECT_EQ(exec->command, QStringLiteral("echo hello > hello.txt && cat hello.txt"));

    const auto heredoc = parseCodexPromptScreen(screenFixture("codex-heredoc-approval"));
    ASSERT_TRUE(heredoc);
    EXPECT_EQ(heredoc->reason, QStringLiteral("Write notes.txt with a heredoc?"));
    // The rows of the heredoc are joined by blanks, so the parsed command is one line and its line
    // breaks are lost. Comparing it directly with a command of several lines would fail, which is
    // why matching is tested separately below.
    EXPECT_EQ(heredoc->command, QStringLiteral("cat <<'EOF' > notes.txt first line EOF"));

    // The terminal wraps a long command mid-word; the pieces come back joined by blanks.
    const auto wrapped = parseCodexPromptScreen(screenFixture("codex-wrapped-approval"));
    ASSERT_TRUE(wrapped);
    // Just the two ends are compared, since a blank may stand inside a word wherever the terminal
    // broke the row.
    EXPECT_TRUE(wrapped->command.startsWith(QStringLiteral("printf '%s\\n' alpha-beta")));
    EXPECT_TRUE(wrapped->command.endsWith(QStringLiteral("&& cat greek-letters-list.txt")));

    EXPECT_FALSE(parseCodexPromptScreen(screenFixture("codex-heredoc-answered")));
    EXPECT_FALSE(parseCodexPromptScreen(screenFixture("codex-edit-approval"))) << "an edit is no shell prompt";
    EXPECT_FALSE(parseCodexPromptScreen(screenFixture("codex-idle")));
}

TEST(CodexPromptGrammarTest, RecordedScreensMatchTheirRequestsOnly)
{
    const QString exec = screenFixture("codex-exec-approval");
    EXPECT_EQ(codexPromptMatchState(exec, QStringLiteral("echo hello > hello.txt && cat hello.txt")), true);
    EXPECT_EQ(codexPromptMatchState(exec, QStringLiteral("echo  hello >  hello.txt && cat hello.txt")), true);
    // The expected value is a real false, not nullopt: the result is an optional, and a fully
    // readable prompt for hello.txt rules out other.txt.
    EXPECT_EQ(codexPromptMatchState(exec, QStringLiteral("echo hello > other.txt")), false);
    // A command given line by line is found line by line.
    EXPECT_EQ(codexPromptMatchState(screenFixture("codex-heredoc-approval"), kHeredocCommand), true);
    // A wrapped command matches once blanks are ignored.
    EXPECT_EQ(codexPromptMatchState(screenFixture("codex-wrapped-approval"), kWrappedCommand), true);
    EXPECT_EQ(codexPromptMatchState(screenFixture("codex-heredoc-answered"), kHeredocCommand), false);
}

// Each release's recorded run: the prompt while it waits, then the screen once the turn is done.
TEST(CodexPromptGrammarTest, RecordedRunsShowTheirPromptUntilTheTurnIsDone)
{
    const QString command = QStringLiteral("echo hello > hello.txt && cat hello.txt");
    for (const char* run : {"codex-tui", "codex-tui-0.177.3"}) {
        SCOPED_TRACE(run);
        const QString screens = QLatin1String(run) + QStringLiteral("/screens/");
        const QString asking = recordedFile(screens + QStringLiteral("02-approval-prompt.txt"));
        const auto parsed = parseCodexPromptScreen(asking);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->reason, QStringLiteral("Allow writing hello.txt outside the sandbox?"));
        EXPECT_EQ(parsed->command, command);
        EXPECT_EQ(codexPromptMatchState(asking, command), true);

        const QString done = recordedFile(screens + QStringLiteral("03-turn-done.txt"));
        EXPECT_FALSE(parseCodexPromptScreen(done));
        EXPECT_EQ(codexPromptMatchState(done, command), false);
    }
}

TEST(CodexPromptGrammarTest, OnlyTheLastPromptCountsAndMovingOnSupersedesIt)
{
    const QString recorded = screenFixture("codex-exec-approval");
    // The older prompt stays on the screen above the new one. Parsing gives git status, and asking
    // about the echo command gives false although its text is still visible higher up.
    const QString newer = recorded + QStringLiteral("\n") +
                          lines({"  Would you like to run the following command?", "  $ git status", "",
                                 "› 1. Yes, proceed (y)"});
    EXPECT_EQ(parseCodexPromptScreen(newer)->command, QStringLiteral("git status"));
    EXPECT_EQ(codexPromptMatchState(newer, QStringLiteral("echo hello > hello.txt && cat hello.txt")), false);

    for (const char* below : {"• Running git status", "    ▸ Running git status", "› Explain this codebase",
                              "  Worked for 3s", "  ctrl + t to view transcript"}) {
        const QString moved = recorded + u'\n' + QString::fromUtf8(below);
        EXPECT_FALSE(parseCodexPromptScreen(moved)) << below;
        EXPECT_EQ(codexPromptMatchState(moved, QStringLiteral("echo hello > hello.txt && cat hello.txt")), false)
            << below;
    }
    // An option row has the same › mark as the input line tried above, but its number and text
    // belong to the prompt, so the prompt stays live.
    EXPECT_TRUE(parseCodexPromptScreen(recorded + QStringLiteral("\n› 1. Yes, proceed (y)")));
    EXPECT_FALSE(isCodexPromptSuperseded({QStringLiteral("Would you like to run the following command?")}));
}

TEST(CodexPromptGrammarTest, CommandEndsAtBlankOptionOrStopLinesButNotAtAReason)
{
    // Traced by row: the dollar row starts the command with "make all", the Reason row is taken
    // out as the reason, the indented "install" is appended, and "No, thanks" ends it. The row
    // after that is left out, which gives "make all install".
    const auto parsed = parseCodexPromptScreen(lines({"Would you like to run the following command?",
                                                      "$ make all", "Reason: build it", "  install", "No, thanks",
                                                      "  ignored"}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->command, QStringLiteral("make all install"));
    EXPECT_EQ(parsed->reason, QStringLiteral("build it"));

    EXPECT_EQ(parseCodexPromptScreen(lines({"Would you like to run", "$ ls", "esc", "more"}))->command,
              QStringLiteral("ls"));
    // Box drawing alone normalises to nothing, which ends the command.
    EXPECT_EQ(parseCodexPromptScreen(lines({"Would you like to run", "$ ls", "│ ── │", "tail"}))->command,
              QStringLiteral("ls"));
}

TEST(CodexPromptGrammarTest, DontAskAgainOptionNamesTheCommandWithoutADollarLine)
{
    // The option is wrapped inside the backticks: "git" and "status" are on two rows and must be
    // joined by one blank, while the (p) shortcut is dropped.
    const auto wrapped = parseCodexPromptScreen(
        lines({"  2. Yes, and don't ask again for commands that start with `git", "     status` (p)",
               "  3. No, and tell Codex what to do differently (esc)"}));
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->command, QStringLiteral("git status"));

    const QString plain = QStringLiteral("Yes, and don't ask again for commands that start with git status (p)");
    EXPECT_EQ(parseCodexPromptScreen(plain)->command, QStringLiteral("git status"));
    // The prefix stands for the command: a request it begins is this prompt's, another is unknown.
    EXPECT_EQ(codexPromptMatchState(plain, QStringLiteral("git status --short")), true);
    EXPECT_EQ(codexPromptMatchState(plain, QStringLiteral("npm test")), std::nullopt);
}

TEST(CodexPromptGrammarTest, LineNormalisation)
{
    struct Case {
        const char* line;
        const char* normalised;
    };
    // The title sequence runs to the \x07 byte and goes with all its text. Options that trail a
    // command are cut off, yet a row that starts with "1. Yes" is kept whole, since there it is
    // the row's own content. A no-break space counts as a blank.
    for (const Case& c : std::initializer_list<Case>{
             {"[1;32m$ ls[0m", "$ ls"},
             {"\x1b[2m  $ ls -la\x1b[0m", "$ ls -la"},
             {"\x1b]0;title\x07$ pwd", "$ pwd"},
             {"╭──╮", ""},
             {"  │ $ git   push\u00a0origin │", "$ git push origin"},
             {"$ make  › 1. Yes, proceed (y)", "$ make"},
             {"$ make  2. Yes, and don't ask again", "$ make"},
             {"1. Yes, proceed (y)", "1. Yes, proceed (y)"},
             {"Question text  Option 1/3 more", "Question text"},
             {"Pick one   Enter to submit answer", "Pick one"},
             {"for commands that start with `git` (p)", "for commands"},
         })
        EXPECT_EQ(normalizeCodexPromptLine(QString::fromUtf8(c.line)), QString::fromUtf8(c.normalised)) << c.line;
}

TEST(CodexPromptGrammarTest, MatchStatesOfShownAndExpectedCommands)
{
    const auto prompt = [](const char* command) {
        return lines({"Would you like to run the following command?", command, "", "› 1. Yes, proceed (y)"});
    };
    EXPECT_EQ(codexPromptMatchState(prompt("$ git status"), QStringLiteral("git  status")), true);
    EXPECT_EQ(codexPromptMatchState(prompt("$ git stash"), QStringLiteral("git status")), false);
    // The ellipsis means the command was cut: "git st" could go on as "git status", so the answer
    // is unknown. The complete "git stash" above shares that beginning and is a firm false.
    EXPECT_EQ(codexPromptMatchState(prompt("$ git st…"), QStringLiteral("git status")), std::nullopt);
    EXPECT_EQ(codexPromptMatchState(QStringLiteral("no prompt here"), QStringLiteral("git status")), false);
    EXPECT_EQ(codexPromptMatchState(QString(), QStringLiteral("git status")), false);
}

TEST(CodexPromptGrammarTest, FlatteningAndTruncation)
{
    // The \r\n pairs, the empty row between them and the lone \r each become one blank, like a run
    // of spaces, and both ends are trimmed.
    EXPECT_EQ(flattenCodexScreenText(QStringLiteral("  $ a\r\n\r\n  b  c\rd ")), QStringLiteral("$ a b c d"));
    EXPECT_TRUE(codexPromptShowsTruncation({QStringLiteral("$ git st…")}));
    EXPECT_TRUE(codexPromptShowsTruncation({QStringLiteral("  ctrl + a view all")}));
    EXPECT_FALSE(codexPromptShowsTruncation({QStringLiteral("$ git status")}));
    // The expected command starts with an empty line, so the ls on the screen is not taken as
    // showing it.
    EXPECT_FALSE(codexPromptLinesContainCommand({QStringLiteral("$ ls")}, QStringLiteral("\nls")));
}

}  // namespace
