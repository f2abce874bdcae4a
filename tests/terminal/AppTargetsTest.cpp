/*
 * Drives the terminal injector against an invented process table and a command runner that records
 * each request and plays back scripted answers, so no real terminal is touched. An injection
 * starts from a tty path, which leads to a shell in the table; the shell's environment or its
 * place among its siblings then names the exact window or pane. The tests compare the answer, the
 * recorded command arguments and the log lines. Scripted answers, changes to PATH and changes to
 * trust have to be in place before the injection they are meant to affect.
 */
#include "InjectorFixture.h"

#include "terminal/TerminalScripts.h"

#include <QFile>

#include <gmock/gmock.h>

using ::testing::ElementsAre;
using AppAnswer = TerminalAppTargets::Answer;

namespace {

// Answers are registered and recorded calls are looked up under this same program name, so both
// sides have to use it.
const QString osascript = QStringLiteral("osascript");

class AppTargetsTest : public InjectorTest {
protected:
    // Builds one process tree for all tests: each terminal application is a child of process 1,
    // and its shells are children of the application. The number given to tty() is the one in the
    // path, so tty(1) is reached as /dev/pts/1.
    void SetUp() override
    {
        tree.add(FakeProcess(100, QStringLiteral("kitty")).parent(1));
        tree.add(FakeProcess(101, QStringLiteral("bash")).parent(100).tty(1)
                     .env(QStringLiteral("KITTY_WINDOW_ID"), QStringLiteral("3"))
                     .env(QStringLiteral("KITTY_LISTEN_ON"), QStringLiteral("unix:/tmp/kitty-100")));
        tree.add(FakeProcess(200, QStringLiteral("wezterm-gui")).parent(1));
        tree.add(FakeProcess(201, QStringLiteral("bash")).parent(200).tty(2)
                     .env(QStringLiteral("WEZTERM_PANE"), QStringLiteral("7"))
                     .env(QStringLiteral("WEZTERM_UNIX_SOCKET"), QStringLiteral("/run/user/wez.sock")));
        tree.add(FakeProcess(300, QStringLiteral("ghostty")).parent(1));
        // The three shells share one working directory, so the directory cannot tell them apart
        // and only their order can. Pts 32 is in the middle whether they are ordered by pid (310,
        // 320, 330) or by tty (31, 32, 33), which gives it index 1 either way.
        for (const auto& [pid, pts] : {std::pair{330, 31}, {320, 32}, {310, 33}})
            tree.add(FakeProcess(pid, QStringLiteral("zsh")).parent(300).tty(pts).cwd(home.path(QStringLiteral("shared"))));
        tree.add(FakeProcess(305, QStringLiteral("ghostty-helper")).parent(300));  // no terminal: not counted
        tree.add(FakeProcess(400, QStringLiteral("iTerm2")).parent(1));
        tree.add(FakeProcess(401, QStringLiteral("zsh")).parent(400).tty(4));

        // Empty shell scripts are enough here: the tools only have to be found and be executable,
        // because the commands themselves go to the fake runner.
        for (const QString& tool : {QStringLiteral("kitten"), QStringLiteral("wezterm")}) {
            home.write(QStringLiteral("bin/") + tool, "#!/bin/sh\n");
            QFile::setPermissions(home.path(QStringLiteral("bin/") + tool), QFile::ReadOwner | QFile::ExeOwner);
        }
        // The whole search path is this one folder, so tools installed on the machine running the
        // tests cannot change a result.
        environment.insert(QStringLiteral("PATH"), home.path(QStringLiteral("bin")));
    }

    // Returns what was passed to the first run of the given script. The script text is argument 1
    // and its own parameters start at 2. An empty list means that the script was not run, or was
    // run without parameters.
    [[nodiscard]] QStringList scriptArguments(const QString& script) const
    {
        for (const ProcessRequest& call : commands->callsOf(osascript))
            if (call.arguments.value(1) == script)
                return call.arguments.mid(2);
        return {};
    }

    // The script text is part of the key, so one test can give different osascript scripts
    // different outputs. Each scripted answer counts as a run with exit status 0.
    void answerScript(const QString& script, const QByteArray& output)
    {
        commands->answer(FakeCommandRunner::program(osascript, script), FakeCommandRunner::exited(0, output));
    }
};

TEST_F(AppTargetsTest, KittyWindowIsFocusedThenSentTheTextThroughItsAnnouncedSocket)
{
    // This single answer serves both kitten calls, the focus and the text.
    commands->answer(FakeCommandRunner::program(QStringLiteral("kitten")), FakeCommandRunner::exited(0));
    EXPECT_EQ(injector().apps().injectViaKitty(QStringLiteral("/dev/pts/1"), QStringLiteral("yes\r")), AppAnswer::delivered);
    const auto calls = commands->callsOf(QStringLiteral("kitten"));
    ASSERT_EQ(calls.size(), 2);
    // The address comes from KITTY_LISTEN_ON in the environment of shell 101, the one on pts 1.
    const QStringList remote{QStringLiteral("@"), QStringLiteral("--to"), QStringLiteral("unix:/tmp/kitty-100")};
    EXPECT_EQ(calls[0].arguments, remote + QStringList({QStringLiteral("focus-window"), QStringLiteral("--match"), QStringLiteral("id:3")}));
    // The text travels on standard input and not as an argument, so its carriage return arrives
    // unchanged and needs no escaping.
    EXPECT_EQ(calls[1].arguments, remote + QStringList({QStringLiteral("send-text"), QStringLiteral("--match"),
                                                        QStringLiteral("id:3"), QStringLiteral("--stdin")}));
    EXPECT_EQ(calls[1].standardInput, QByteArray("yes\r"));
}

TEST_F(AppTargetsTest, FailuresOfTheRemoteControlsAreReported)
{
    // Exit status 1 and the error output both have to show up in the log line, next to the tty and
    // the window.
    commands->answer(FakeCommandRunner::program(QStringLiteral("kitten")), FakeCommandRunner::exited(1, {}, "no socket\n"));
    EXPECT_EQ(injector().apps().injectViaKitty(QStringLiteral("/dev/pts/1"), QStringLiteral("y")), AppAnswer::failed);
    EXPECT_TRUE(logs.contains(QStringLiteral("[TerminalInjector] Kitty send-text failed tty=/dev/pts/1 window=3 status=1 err=no socket")));

    // Pts 2 belongs to the WezTerm shell, which has no KITTY_WINDOW_ID, so there is no window to
    // aim at.
    EXPECT_EQ(injector().apps().injectViaKitty(QStringLiteral("/dev/pts/2"), QStringLiteral("y")), AppAnswer::failed);
    EXPECT_TRUE(logs.contains(QStringLiteral("Kitty exact target unavailable: KITTY_WINDOW_ID not found tty=/dev/pts/2")));

    // WezTerm's tool is not started at all: "not started" shows as status -1.
    EXPECT_EQ(injector().apps().injectViaWezTerm(QStringLiteral("/dev/pts/2"), QStringLiteral("y")), AppAnswer::failed);
    EXPECT_TRUE(logs.contains(QStringLiteral("WezTerm send-text failed tty=/dev/pts/2 pane=7 status=-1 err=nil")));
}

TEST_F(AppTargetsTest, WezTermPaneGetsTheTextWithoutBracketedPaste)
{
    commands->answer(FakeCommandRunner::program(QStringLiteral("wezterm")), FakeCommandRunner::exited(0));
    EXPECT_EQ(injector().apps().injectViaWezTerm(QStringLiteral("/dev/pts/2"), QStringLiteral("1")), AppAnswer::delivered);
    const auto calls = commands->callsOf(QStringLiteral("wezterm"));
    ASSERT_EQ(calls.size(), 2);
    EXPECT_THAT(calls[0].arguments, ElementsAre(QStringLiteral("cli"), QStringLiteral("activate-pane"),
                                                QStringLiteral("--pane-id"), QStringLiteral("7")));
    // With --no-paste the text arrives like typed keys. A program that handles bracketed paste
    // could otherwise treat the answer as pasted content.
    EXPECT_THAT(calls[1].arguments, ElementsAre(QStringLiteral("cli"), QStringLiteral("send-text"), QStringLiteral("--pane-id"),
                                                QStringLiteral("7"), QStringLiteral("--no-paste")));
    // The environment is optional in a request, so its presence is checked before it is read. The
    // socket in it directs the command to the WezTerm instance that owns pane 7.
    ASSERT_TRUE(calls[1].environment);
    EXPECT_EQ(calls[1].environment->value(QStringLiteral("WEZTERM_UNIX_SOCKET")), QStringLiteral("/run/user/wez.sock"));
}

TEST_F(AppTargetsTest, WezTermWithoutItsToolIsUnavailable)
{
    // Replaces the search path from SetUp with a folder that holds no tools.
    environment.insert(QStringLiteral("PATH"), home.path(QStringLiteral("empty")));
    EXPECT_EQ(injector().apps().injectViaWezTerm(QStringLiteral("/dev/pts/2"), QStringLiteral("1")), AppAnswer::failed);
    EXPECT_TRUE(logs.contains(QStringLiteral("WezTerm exact target unavailable: wezterm CLI not found tty=/dev/pts/2")));
    // The missing tool is noticed before anything is started, so not even the pane activation is
    // attempted.
    EXPECT_TRUE(commands->calls().isEmpty());
}

TEST_F(AppTargetsTest, GhosttyTerminalIsFoundByTheOrderOfItsShells)
{
    // The blank line is not counted as a terminal: three ids remain for three shells, and index 1
    // selects id-b. Counting it would leave four ids for three shells.
    answerScript(TerminalScripts::ghosttyTerminalIds(), "id-a\nid-b\n\nid-c\n");
    answerScript(TerminalScripts::ghosttyInputById(), "OK\n");
    // 300 is the pid of the Ghostty process that owns the shells. The trailing carriage return is
    // split off the text and sent as the named key "enter".
    EXPECT_EQ(injector().apps().injectViaGhostty(QStringLiteral("/dev/pts/32"), QStringLiteral("1\r"), 300), AppAnswer::delivered);
    EXPECT_THAT(scriptArguments(TerminalScripts::ghosttyInputById()),
                ElementsAre(QStringLiteral("id-b"), QStringLiteral("1"), QStringLiteral("enter"), QString()));
}

TEST_F(AppTargetsTest, GhosttyNeverTypesIntoAnAmbiguousTerminal)
{
    // One id for three shells cannot be mapped by position, so the injector turns to the working
    // directory, where two matches are again no unique target.
    answerScript(TerminalScripts::ghosttyTerminalIds(), "id-a\n");
    answerScript(TerminalScripts::ghosttyInputByDirectory(), "MATCHES 2");
    EXPECT_EQ(injector().apps().injectViaGhostty(QStringLiteral("/dev/pts/32"), QStringLiteral("\x15"), 300), AppAnswer::failed);
    EXPECT_TRUE(logs.contains(QStringLiteral("Ghostty terminal-id map mismatch tty=/dev/pts/32 owner=300 childIndex=1 ids=1")));
    // A lone control character becomes an empty text, a key name and an escaped text action.
    EXPECT_THAT(scriptArguments(TerminalScripts::ghosttyInputByDirectory()),
                ElementsAre(home.path(QStringLiteral("shared")), QString(), QStringLiteral("control-u"),
                            QStringLiteral("text:\\x15")));
    EXPECT_TRUE(logs.contains(QStringLiteral("Ghostty exact target unavailable: multiple live ttys for owner tty=/dev/pts/32")));
    // Typing into the focused terminal is no way out while the owner has several ttys, since the
    // text could land in another session.
    EXPECT_TRUE(scriptArguments(TerminalScripts::ghosttyInputFocused()).isEmpty());
}

TEST_F(AppTargetsTest, ScriptedTerminalsFailWhereThereIsNoScriptRunner)
{
    // No answer is registered for osascript, which the fake runner reports as a program that did
    // not start.
    EXPECT_EQ(injector().apps().injectViaITerm(QStringLiteral("/dev/pts/4"), QStringLiteral("y")), AppAnswer::failed);
    EXPECT_TRUE(logs.contains(QStringLiteral("[TerminalInjector] osascript failed to start")));
    EXPECT_TRUE(logs.contains(QStringLiteral("iTerm exact target failed tty=/dev/pts/4 output=nil")));
    // The attempt is still recorded, and it shows that the script gets the tty without its /dev/
    // prefix.
    EXPECT_THAT(scriptArguments(TerminalScripts::iTermWrite()), ElementsAre(QStringLiteral("pts/4"), QStringLiteral("y")));

    trust->trusted = false;
    // The iTerm attempt above has already left calls behind, so the check compares counts instead
    // of expecting none.
    const auto scriptsBefore = commands->callsOf(osascript).size();
    EXPECT_EQ(injector().apps().injectViaTerminalApp(QStringLiteral("/dev/pts/4"), QStringLiteral("y")), AppAnswer::failed);
    EXPECT_EQ(commands->callsOf(osascript).size(), scriptsBefore);
}

}  // namespace
