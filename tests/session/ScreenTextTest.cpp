/*
 * Table-driven tests for functions that turn raw terminal text into plain, comparable text, and
 * for checks that look for a command in a process list. The text functions run from general to
 * specific: escape removal, then the cutting of option lines, then the picking of the command out
 * of a permission prompt. The process checks take a snapshot built here by hand, so apart from the
 * path of the test binary nothing depends on what the machine is running. Rows that expect false
 * matter as much as the others, since they fix where a match has to stop.
 */
#include "session/ScreenText.h"

#include "ScreenTextFixtures.h"
#include "platform/ProcessTable.h"

#include <QFileInfo>

namespace {

// One row for the three tests that map a text to a text; the other tests declare their own row
// with a bool result.
struct TextCase {
    QString input;
    QString expected;
};

TEST(ScreenText, SanitizeRemovesEscapesAndUnifiesLineEnds)
{
    // A lone carriage return becomes a line feed, while a carriage return with a line feed counts
    // as one line end, so "a\rb\r\nc" has three lines. Blank space at both ends is trimmed. Color
    // codes without their escape character, such as "[31;1m", are removed too.
    const TextCase cases[] = {
        {kEsc + "[1;32mok" + kEsc + "[0m\r\n", "ok"},
        {kEsc + "]0;title\x07" + "a" + kEsc + "]8;;http://x" + kEsc + "\\b", "ab"},
        {"a\rb\r\nc", "a\nb\nc"},
        {"[0mplain[m [31;1mred", "plain red"},
        {kEsc + "[?25l  " + kEsc + "[2K$ ls\n", "$ ls"},
        // An unfinished sequence is text, not something to swallow the rest with.
        {kEsc + "]title without end", kEsc + "]title without end"},
    };
    for (const TextCase& c : cases) {
        // All rows share one EXPECT line, so the trace is what names the failing input.
        SCOPED_TRACE(c.input.toStdString());
        EXPECT_EQ(sanitizeScreenText(c.input), c.expected);
    }
}

TEST(ScreenText, OptionLinesGoOnlyFromTheEnd)
{
    // An option goes only when nothing but the option follows the question: "1. Yes, proceed" is
    // cut when it ends the text but stays when "2. No" comes after it. What remains is joined into
    // one line with single spaces. In the `git push` row just the tail from "that start with" is
    // cut.
    const TextCase cases[] = {
        {"Run tests? 1. Yes, proceed", "Run tests?"},
        {"Run tests?\n1. Yes, proceed\n2. No", "Run tests? 1. Yes, proceed 2. No"},
        {"Run tests?\n  2. YES, and don't ask again for this", "Run tests?"},
        {"Allow git push\nYes, and don't ask again for git commands", "Allow git push"},
        {"Allow git push? Yes, allow commands that start with `git push` (p) ", "Allow git push? Yes, allow commands"},
        {"  one\t\ttwo\n\nthree  ", "one two three"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        EXPECT_EQ(stripPromptOptionLines(c.input), c.expected);
    }
}

TEST(ScreenText, PermissionCommandIsTheTextAfterTheLastPrompt)
{
    // The last "$ " decides: of "$ old" and "$ make test" the second wins, and the option line
    // below it is dropped. Without a prompt the whole text is the command, its lines joined by
    // spaces. Blank input gives an empty command.
    const TextCase cases[] = {
        {"Run the status check\n$ git status", "git status"},
        {"$ ls -la", "ls -la"},
        {"$ old\nmore text\n$ make test\n1. Yes, proceed", "make test"},
        {"Would you like to run\nthe tests", "Would you like to run the tests"},
        {kEsc + "[1m$ " + kEsc + "[0mnpm test\r\n", "npm test"},
        {"  \n ", ""},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        EXPECT_EQ(normalizedPermissionCommand(c.input), c.expected);
    }
}

TEST(ScreenText, TranscriptArtifacts)
{
    struct Case {
        QString text;
        bool artifact;
    };
    const Case cases[] = {
        {"", false},
        {" \n\t", false},
        {"npm test", false},
        {"Working  (3s)  CTRL + T to view transcript", true},
        {kEsc + "[2mctrl+T" + kEsc + "[0m to view transcript", true},
        {"\u2026 +12 lines (ctrl + o to view transcript)", true},
        {"\u2026 +12 lines hidden", false},
        {"\u2026 +12 lines, press o to view transcript", true},
        {"\u2026 12 lines, view transcript", false},
        {"\u2022 Explored  2 files, ran ps in superset-codex-session", true},
        {"explored files and ran ps elsewhere", false},
        {"ps | rg 'ttys|codex|superset-codex'", true},
        {"ps -axo pid,tty,args | grep superset-codex-session", true},
        {"ps\u00a0-eo comm | grep superset-codex-session", true},
        {"rg abc ~/.codex/sessions/rollout-1.jsonl superset-codex-session", true},
        {"cat ~/.codex/sessions/rollout-1.jsonl superset-codex-session", false},
        {"cat rollout-1.jsonl", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(isCodexTranscriptArtifactText(c.text), c.artifact);
    }
}

// Builds one process row. A missing `tty` stands for a process without a terminal, and a missing
// `executable` leaves the arguments as the only way to recognize the program.
ProcessInfo process(pid_t pid, std::optional<QString> tty, QStringList arguments,
                    std::optional<QString> executable = std::nullopt)
{
    ProcessInfo info;
    info.pid = pid;
    info.tty = std::move(tty);
    info.arguments = std::move(arguments);
    info.executablePath = std::move(executable);
    return info;
}

ProcessSnapshot snapshotOf(QList<ProcessInfo> processes)
{
    ProcessSnapshot snapshot;
    snapshot.processes = std::move(processes);
    // The index has to be built after the list is assigned, or it would describe an empty list.
    snapshot.buildIndex();
    return snapshot;
}

TEST(ScreenText, CommandRunningOnATerminal)
{
    // The link resolves to the path of the running test binary, which lets two rows below pass for
    // this very program wherever the build directory lies.
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    // Process 4242 keeps quotes and a double space in its argument, so finding "npm test" needs
    // both sides normalized. The three processes on pts/5 each carry a command they are not
    // running themselves.
    const ProcessSnapshot snapshot = snapshotOf({
        process(4242, "/dev/pts/3", {"sh", "-c", "'npm  test'"}),
        process(4243, "/dev/pts/5", {"/usr/bin/python3", "/home/me/.codex/hooks/codex-perm-hook", "cargo build"}),
        process(4244, "/dev/pts/5", {"vestibrook", "--ask", "make install"}, self),
        process(4245, "/dev/pts/5", {self, "--ask", "rm -rf build"}),
        process(4246, std::nullopt, {"python3", "-m", "http.server"}),
        process(4247, "/dev/pts/7", {"a"}),
    });
    struct Case {
        QString command;
        QString tty;
        bool running;
    };
    const Case cases[] = {
        {"npm test", "/dev/pts/3", true},
        {"npm test", "pts/3", true},
        {"  npm \"test\"\n", "/dev/pts/3", true},
        {"npm test", "/dev/pts/4", false},
        {"npm test", "", false},
        {"npm test", "??", false},
        {"npm test", "?", false},
        {"cargo build", "/dev/pts/5", false},   // the hook carries the command it asks about
        {"make install", "/dev/pts/5", false},  // this app, found by its executable
        {"rm -rf build", "/dev/pts/5", false},  // this app, found by its command line
        {"a", "/dev/pts/7", false},             // too short to tell
        {"'' \"\"", "/dev/pts/7", false},       // nothing left to look for
        {"http.server", "??", false},
    };
    for (const Case& c : cases) {
        // The same command appears with several terminals, so the trace needs both to tell the
        // rows apart.
        SCOPED_TRACE(QString(c.command + " on " + c.tty).toStdString());
        EXPECT_EQ(isCommandRunningOnTTY(snapshot, c.command, c.tty), c.running);
    }
}

TEST(ScreenText, CommandRunningAnywhere)
{
    const ProcessSnapshot snapshot = snapshotOf({
        process(10, std::nullopt, {"python3", "-m", "http.server"}),
        process(11, "/dev/pts/1", {"node", "/usr/bin/codex-perm-hook", "cargo test"}),
        process(12, "/dev/pts/2", {"sleep", "5"}),
    });
    EXPECT_TRUE(isCommandRunningAnywhere(snapshot, QStringLiteral("python3 -m http.server")));
    // The quotes are dropped, and a part of the command line is enough to match.
    EXPECT_TRUE(isCommandRunningAnywhere(snapshot, QStringLiteral("'http.server'")));
    // The text is present in process 11, but only as an argument of the hook that asks about it.
    EXPECT_FALSE(isCommandRunningAnywhere(snapshot, QStringLiteral("cargo test")));
    EXPECT_FALSE(isCommandRunningAnywhere(snapshot, QStringLiteral("sleep")));  // five characters: too short
    // With its argument the command has seven characters and matches the arguments joined by a
    // space.
    EXPECT_TRUE(isCommandRunningAnywhere(snapshot, QStringLiteral("sleep 5")));
    // A default snapshot, with no processes and no index built, must still give an answer.
    EXPECT_FALSE(isCommandRunningAnywhere(ProcessSnapshot{}, QStringLiteral("sleep 5")));
}

}  // namespace
