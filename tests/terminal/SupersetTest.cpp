/*
 * Tests typing into Superset terminal panes, reading their screens, launching new sessions, and
 * the socket protocol underneath. SetUp places a token file and a fake host's socket in the
 * temporary home and builds a process tree to match the sessions the host lists. A terminal is
 * tied to a session by pid: the host gives the pid of each shell and the tree gives that pid's
 * terminal. The tests then check the recorded requests in order, since authentication must come
 * before any other request, along with the pauses and the log lines.
 */
#include "InjectorFixture.h"

#include "terminal/SupersetHost.h"
#include "transcripts/ConversationReader.h"

#include "support/FakeSupersetHost.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <gmock/gmock.h>

#include <unistd.h>

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using RawWrite = SupersetPanes::RawWriteResult;

namespace {

// This is the terminal of process 600, the shell of session s-6; log lines show it as pts/6 or
// with /dev/ in front.
const QString paneTTY = QStringLiteral("/dev/pts/6");

// The pid is taken as a JSON value and not a number, so that a test can pass it as text. The pane,
// workspace and shell fields are left out together when no pane is given.
QJsonObject sessionEntry(const QString& id, const QJsonValue& pid, const QString& pane = {})
{
    QJsonObject record{{QStringLiteral("sessionId"), id}, {QStringLiteral("pid"), pid}};
    if (!pane.isEmpty()) {
        record.insert(QStringLiteral("paneId"), pane);
        record.insert(QStringLiteral("workspaceId"), QStringLiteral("ws-1"));
        record.insert(QStringLiteral("shell"), QStringLiteral("/bin/bash"));
    }
    return record;
}

class SupersetTest : public InjectorTest {
protected:
    void SetUp() override
    {
        tree.add(FakeProcess(599, QStringLiteral("superset")).parent(1));
        tree.add(FakeProcess(600, QStringLiteral("bash")).parent(599).tty(6).cwd(home.path(QStringLiteral("proj"))));
        tree.add(FakeProcess(700, QStringLiteral("bash")).parent(599).tty(7));
        workspace->setApplications({FakeWorkspace::app(599, {}, QStringLiteral("Superset"))});
        // The token is stored with spaces and a newline around it, while the host is given plain
        // tok-1, so the code must trim it before sending.
        home.write(QStringLiteral(".superset/terminal-host.token"), "  tok-1\n");
        host = std::make_unique<FakeSupersetHost>(home.path(QStringLiteral(".superset/terminal-host.sock")),
                                                  QStringLiteral("tok-1"));
        // The session wanted is listed second, so code that simply took the first one would write
        // into terminal 7.
        host->setSessions({sessionEntry(QStringLiteral("other"), 700), sessionEntry(QStringLiteral("s-6"), 600, QStringLiteral("pane-6"))});
    }

    // Builds the layout file from the two things that decide focus: which tab is active, and which
    // pane has the focus inside tab-1. pane-6 always belongs to tab-1. SetUp does not call this,
    // so without it a test runs with no layout at all.
    void writeLayout(const QString& activeTab, const QString& focusedPane)
    {
        const QJsonObject tabs{
            {QStringLiteral("panes"), QJsonObject{{QStringLiteral("pane-6"), QJsonObject{{QStringLiteral("tabId"), QStringLiteral("tab-1")}}}}},
            {QStringLiteral("activeTabIds"), QJsonObject{{QStringLiteral("group"), activeTab}}},
            {QStringLiteral("focusedPaneIds"), QJsonObject{{QStringLiteral("tab-1"), focusedPane}}}};
        home.write(QStringLiteral(".superset/app-state.json"), QJsonDocument(QJsonObject{{QStringLiteral("tabsState"), tabs}}).toJson());
    }

    std::unique_ptr<FakeSupersetHost> host;
};

TEST_F(SupersetTest, RawWriteTypesTheTextThenItsKeyAsTheKeysByte)
{
    // The text and its final return go out as two writes with one 80 ms pause between them, but
    // the count covers both: three letters and the return make 4.
    EXPECT_EQ(injector().superset().rawWrite(paneTTY, QStringLiteral("yes\r"), false, false), (RawWrite{RawWrite::Kind::written, 4}));
    EXPECT_THAT(host->requestIds(), ElementsAre(QStringLiteral("vb_auth"), QStringLiteral("vb_list"), QStringLiteral("vb_write"),
                                                QStringLiteral("vb_write")));
    EXPECT_THAT(host->writtenData(), ElementsAre(QStringLiteral("yes"), QStringLiteral("\r")));
    EXPECT_THAT(pauses, ElementsAre(80ms));
    // The hello is the first request and carries the trimmed token. The client id must have 36
    // characters, the length of a UUID written with its hyphens.
    const QJsonObject hello = host->requests().first().message.value(QStringLiteral("payload")).toObject();
    EXPECT_EQ(hello.value(QStringLiteral("token")), QStringLiteral("tok-1"));
    EXPECT_EQ(hello.value(QStringLiteral("protocolVersion")), 2);
    EXPECT_EQ(hello.value(QStringLiteral("clientId")).toString().size(), 36);
    // No layout file was written, so the focus of the pane cannot be known, and the return goes to
    // the session as a raw byte.
    EXPECT_TRUE(logs.contains(QStringLiteral("Superset focused key unavailable; using target-session raw control tty=pts/6 session=s-6")));
}

TEST_F(SupersetTest, AFocusedPaneGetsItsKeyFromTheKeyboardInstead)
{
    writeLayout(QStringLiteral("tab-1"), QStringLiteral("pane-6"));
    // The session's id is now the pane's id in the layout, which is how the focus check finds it.
    // The list still has to name pid 600, or the terminal would match no session.
    host->setSessions({sessionEntry(QStringLiteral("pane-6"), 600)});
    commands->answer(FakeCommandRunner::program(QStringLiteral("osascript")), FakeCommandRunner::exited(0));
    // Key code 53 is Escape on macOS, so the byte is turned into a key press sent through
    // osascript. It still counts as one character written, though the host receives no data.
    EXPECT_EQ(injector().superset().rawWrite(paneTTY, QStringLiteral("\x1b"), true, false), (RawWrite{RawWrite::Kind::written, 1}));
    EXPECT_TRUE(host->writtenData().isEmpty());
    EXPECT_TRUE(pauses.isEmpty());
    ASSERT_EQ(commands->calls().size(), 1);
    EXPECT_TRUE(commands->calls().first().arguments.last().endsWith(QLatin1String("to key code 53")));
}

// With the last argument true, each key is a write of its own, and an arrow's escape sequence is
// one key.
TEST_F(SupersetTest, PerKeystrokeWritesStopAtTheFirstFailure)
{
    // Writes are numbered from 0, so "a" succeeds and "b" fails. The result reports 1, there is
    // only the one 45 ms pause after "a", and the arrow key is not tried.
    host->failWritesFrom(1);
    EXPECT_EQ(injector().superset().rawWrite(paneTTY, QStringLiteral("ab\x1b[B"), false, true),
              (RawWrite{RawWrite::Kind::writeFailed, 1}));
    EXPECT_THAT(pauses, ElementsAre(45ms));
    EXPECT_TRUE(logs.contains(QStringLiteral("Superset raw fallback write failed tty=pts/6 session=s-6")));
}

// Keeps two outcomes apart: a host that answers but has no session on the terminal, and a host
// that cannot be used at all. A token file with only white space counts as missing.
TEST_F(SupersetTest, RawWriteWithoutAHostOrASessionIsNotAvailable)
{
    EXPECT_EQ(injector().superset().rawWrite(QStringLiteral("/dev/pts/9"), QStringLiteral("y"), false, false).kind,
              RawWrite::Kind::noMatchingSession);
    EXPECT_TRUE(logs.contains(QStringLiteral("Superset raw fallback no session matched tty=pts/9")));
    home.write(QStringLiteral(".superset/terminal-host.token"), " \n");
    EXPECT_EQ(injector().superset().rawWrite(paneTTY, QStringLiteral("y"), false, false).kind, RawWrite::Kind::unavailable);
    EXPECT_TRUE(logs.contains(QStringLiteral("Superset raw fallback unavailable socket/token missing")));
}

TEST_F(SupersetTest, CodexAnswerInAPaneGoesThroughTheHostWithoutTheForegroundGuard)
{
    // The pid passed in, 12345, is neither of the shells set up above, and the answer is still
    // delivered. No terminal device is opened, which shows that the host was used first and was
    // enough.
    const auto result = injector().injectTerminalInput(QStringLiteral("y"), paneTTY, ConversationReader::AgentType::codex, 12345);
    EXPECT_EQ(result, (TerminalInjectionResult{true, 1, std::nullopt}));
    EXPECT_THAT(host->writtenData(), ElementsAre(QStringLiteral("y")));
    EXPECT_TRUE(ttys->openedPaths.isEmpty());
    EXPECT_TRUE(logs.contains(QStringLiteral("/dev/pts/6 Superset raw write fallback OK before direct tty")));

    // The host counts writes over its whole life. "y" was write 0, so "n" is write 1 and fails.
    // The failure must be reported with 0 written, and not followed by a direct write to the
    // terminal.
    host->failWritesFrom(1);
    EXPECT_EQ(injector().injectTerminalInput(QStringLiteral("n"), paneTTY, ConversationReader::AgentType::codex, std::nullopt),
              (TerminalInjectionResult{false, 0, std::nullopt}));
    EXPECT_TRUE(ttys->openedPaths.isEmpty());
}

// Reading a screen means attaching to a session that is in use, so each attach the host confirms
// has to be followed by a detach, even when it brought no screen.
TEST_F(SupersetTest, ScreenIsReadThroughATemporaryAttachThatIsAlwaysUndone)
{
    writeLayout(QStringLiteral("tab-1"), QStringLiteral("pane-6"));
    const auto screen = injector().screen().captureVisibleScreen(paneTTY, 0);
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->text, QStringLiteral("screen"));
    EXPECT_THAT(host->requestIds(), ElementsAre(QStringLiteral("vb_screen_auth_stream"), QStringLiteral("vb_screen_auth_control"),
                                                QStringLiteral("vb_screen_list"), QStringLiteral("vb_screen_attach"),
                                                QStringLiteral("vb_screen_detach")));
    const auto requests = host->requests();
    // Two connections are authenticated, one for the stream and one for control. The stream's is
    // number 0, and the attach travels on the control connection, number 1.
    EXPECT_EQ(requests[0].connection, 0);
    EXPECT_EQ(requests[3].connection, 1);
    QJsonObject attach = requests[3].message.value(QStringLiteral("payload")).toObject();
    // The request id differs from call to call, so it is checked by its prefix and taken out,
    // after which the rest of the payload can be compared as a whole.
    EXPECT_TRUE(attach.take(QStringLiteral("requestId")).toString().startsWith(QLatin1String("vestibrook-screen-")));
    // The payload is gathered from several places: workspace, pane and shell from the session
    // entry, the tab from the layout file, and the folder from process 600.
    EXPECT_EQ(attach, (QJsonObject{{QStringLiteral("sessionId"), QStringLiteral("s-6")}, {QStringLiteral("cols"), 120},
                                   {QStringLiteral("rows"), 40}, {QStringLiteral("env"), QJsonObject()},
                                   {QStringLiteral("workspaceId"), QStringLiteral("ws-1")}, {QStringLiteral("paneId"), QStringLiteral("pane-6")},
                                   {QStringLiteral("tabId"), QStringLiteral("tab-1")}, {QStringLiteral("shell"), QStringLiteral("/bin/bash")},
                                   {QStringLiteral("cwd"), home.path(QStringLiteral("proj"))}}));

    // The host accepts the attach but sends no screen. There is no text to return, yet the session
    // is attached, so the detach must still be the last request.
    host->setAttachReply(QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("payload"), QJsonObject()}});
    EXPECT_EQ(injector().screen().captureVisibleScreen(paneTTY, 0), std::nullopt);
    EXPECT_EQ(host->requestTypes().last(), QStringLiteral("detach"));

    // Without a reply there is no confirmed attach to undo, so the attempt itself stays the last
    // request.
    host->setAttachReply(std::nullopt);
    EXPECT_EQ(injector().screen().captureVisibleScreen(paneTTY, 0), std::nullopt);
    EXPECT_EQ(host->requestTypes().last(), QStringLiteral("createOrAttach"));
}

// The attach has to state columns and rows. With the size unknown the read stops before it sends a
// single request, instead of attaching with a made-up size.
TEST_F(SupersetTest, APaneWhoseSizeIsUnknownIsNotAttached)
{
    ttys->size = std::nullopt;
    EXPECT_EQ(injector().screen().captureVisibleScreen(paneTTY, 0), std::nullopt);
    EXPECT_TRUE(host->requests().isEmpty());
    EXPECT_TRUE(logs.contains(QStringLiteral("Superset screen read skipped: tty size unavailable tty=/dev/pts/6")));
}

// Both conditions are needed: the pane's tab must be active, and the pane must have the focus in
// that tab. In the last case pane-6 holds the focus of tab-1 while tab-2 is active, which the log
// shows as active=0 focused=1.
TEST_F(SupersetTest, PaneFocusNeedsAnActiveTabAndItsFocusedPane)
{
    EXPECT_FALSE(injector().superset().isPaneFocused(QStringLiteral("pane-6")));
    EXPECT_TRUE(logs.contains(QStringLiteral("Superset focused pane check unavailable session=pane-6")));
    writeLayout(QStringLiteral("tab-1"), QStringLiteral("pane-6"));
    EXPECT_TRUE(injector().superset().isPaneFocused(QStringLiteral("pane-6")));
    writeLayout(QStringLiteral("tab-1"), QStringLiteral("pane-9"));
    EXPECT_FALSE(injector().superset().isPaneFocused(QStringLiteral("pane-6")));
    writeLayout(QStringLiteral("tab-2"), QStringLiteral("pane-6"));
    EXPECT_FALSE(injector().superset().isPaneFocused(QStringLiteral("pane-6")));
    EXPECT_TRUE(logs.contains(QStringLiteral("Superset pane not focused session=pane-6 tab=tab-1 active=0 focused=1")));
}

TEST_F(SupersetTest, SessionsAndTtysAreFoundEitherWay)
{
    EXPECT_EQ(injector().superset().sessionIdForTTY(paneTTY), QStringLiteral("s-6"));
    // The id is trimmed before the lookup, so one with white space around it still finds its
    // terminal.
    EXPECT_EQ(injector().superset().ttyForSession(QStringLiteral(" s-6\n")), paneTTY);
    EXPECT_EQ(injector().superset().ttyForSession(QStringLiteral("missing")), std::nullopt);
    // A pid written as text never matches.
    host->setSessions({sessionEntry(QStringLiteral("s-6"), QStringLiteral("600"))});
    EXPECT_EQ(injector().superset().sessionIdForTTY(paneTTY), std::nullopt);
}

TEST_F(SupersetTest, LaunchStartsTheCommandInANewSessionAndLearnsItsTty)
{
    // This process stands for the shell the host starts. The terminal of a launch is learned by
    // looking up the new pid in the tree, so 4242 has to exist there with terminal 9.
    tree.add(FakeProcess(4242, QStringLiteral("bash")).parent(599).tty(9));
    environment.insert(QStringLiteral("SHELL"), QStringLiteral("/bin/bash"));
    // The input is untidy on purpose. The command is trimmed and gets a return at its end,
    // ~/proj/./a/.. becomes the proj folder in the home, and a size of 20 by 5 is raised to the
    // minimum of 40 by 10.
    const auto launched = injector().superset().launch(QStringLiteral(" claude --resume x \n"), QStringLiteral("~/proj/./a/.."),
                                                      {{QStringLiteral("A"), QStringLiteral("1")}}, 20, 5);
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->tty, QStringLiteral("/dev/pts/9"));
    EXPECT_EQ(launched->pid, 4242);
    EXPECT_TRUE(launched->sessionId.startsWith(QLatin1String("vestibrook-launch-")));
    const QJsonObject create = host->requests()[2].message.value(QStringLiteral("payload")).toObject();
    EXPECT_EQ(create.value(QStringLiteral("cols")), 40);
    EXPECT_EQ(create.value(QStringLiteral("rows")), 10);
    EXPECT_EQ(create.value(QStringLiteral("cwd")), home.path(QStringLiteral("proj")));
    EXPECT_EQ(create.value(QStringLiteral("shell")), QStringLiteral("/bin/bash"));
    EXPECT_EQ(create.value(QStringLiteral("env")), (QJsonObject{{QStringLiteral("A"), QStringLiteral("1")}}));
    EXPECT_THAT(host->writtenData(), ElementsAre(QStringLiteral("claude --resume x\r")));
    EXPECT_THAT(pauses, ElementsAre(120ms));
}

// A session without a terminal could not be addressed later, so the launch is given up and its
// shell told to exit. The command itself is never typed: "exit" is the only data written.
TEST_F(SupersetTest, ALaunchWhoseShellHasNoTtyIsClosedAgain)
{
    tree.add(FakeProcess(4242, QStringLiteral("bash")).parent(599));
    EXPECT_EQ(injector().superset().launch(QStringLiteral("claude"), QStringLiteral("/"), {}, 120, 36), std::nullopt);
    // The terminal is looked for again and again, with 30 pauses in all, before the launch gives
    // up.
    EXPECT_EQ(pauses.size(), 30);
    EXPECT_TRUE(logs.contains(QStringLiteral("pid=4242")));
    EXPECT_EQ(host->requestIds().last(), QStringLiteral("vb_launch_cleanup_no_tty"));
    EXPECT_THAT(host->writtenData(), ElementsAre(QStringLiteral("exit\r")));

    // With a null pid there is nothing to look up in the tree; the log then shows the pid as -1.
    host->setLaunchPid(QJsonValue());
    EXPECT_EQ(injector().superset().launch(QStringLiteral("claude"), QStringLiteral("/"), {}, 120, 36), std::nullopt);
    EXPECT_TRUE(logs.contains(QStringLiteral("Superset launch tty lookup failed")));
    EXPECT_TRUE(logs.contains(QStringLiteral("pid=-1")));
}

// ---- The connection itself ---------------------------------------------------------------

class SupersetConnectionTest : public SupersetTest {
protected:
    [[nodiscard]] QString socketPath() const { return home.path(QStringLiteral(".superset/terminal-host.sock")); }
};

TEST_F(SupersetConnectionTest, RepliesAreReadUpToTheirFirstNonEmptyLine)
{
    // The reply comes in two pieces that split the JSON in the middle; they must be joined until
    // the newline arrives.
    host->setRawReply(QStringLiteral("hello"), {"{\"ok\":", "true}\n"});
    // The blank line in front is skipped and the line after the list is ignored. The result is an
    // empty list, which is not the same as no list.
    host->setRawReply(QStringLiteral("listSessions"), {"\n{\"payload\":{\"sessions\":[]}}\n{\"ignored\":1}\n"});
    SupersetConnection connection(socketPath(), 2s);
    EXPECT_TRUE(connection.hello(QStringLiteral("h"), QStringLiteral("tok-1"), QStringLiteral("c"), QStringLiteral("control")));
    // A list without "ok" still lists.
    EXPECT_EQ(connection.listSessions(QStringLiteral("l")), QJsonArray());
}

// A hello needs an explicit "ok", so a well-formed object without it is a refusal. A list reply
// that is an array at the top level gives no value, where an empty list would mean a host without
// sessions.
TEST_F(SupersetConnectionTest, RepliesThatAreNotObjectsOrNotOkFail)
{
    host->setRawReply(QStringLiteral("hello"), {"{\"payload\":{}}\n"});
    host->setRawReply(QStringLiteral("listSessions"), {"[1,2]\n"});
    SupersetConnection connection(socketPath(), 2s);
    EXPECT_FALSE(connection.hello(QStringLiteral("h"), QStringLiteral("tok-1"), QStringLiteral("c"), QStringLiteral("control")));
    EXPECT_EQ(connection.listSessions(QStringLiteral("l")), std::nullopt);
}

TEST_F(SupersetConnectionTest, SocketPathsLongerThanTheAddressHoldsAreRefused)
{
    const QString dir = home.path(QStringLiteral("x"));
    // Pads the path to an exact length. It counts characters, which equal bytes as long as the
    // path is plain ASCII, and the temporary folder must be shorter than the length asked for.
    const auto pathOf = [&](qsizetype bytes) {
        QString path = dir + QLatin1Char('/');
        path.append(QString(bytes - path.size(), QLatin1Char('s')));
        return path;
    };
    // The limit of 104 includes the zero byte that ends the path, so 103 is the longest that fits.
    // The failure is known right after construction, and logFailure() only reports it.
    SupersetConnection tooLong(pathOf(104), 2s);
    EXPECT_EQ(tooLong.failure(), SupersetConnection::Failure::pathTooLong);
    tooLong.logFailure();
    EXPECT_TRUE(logs.contains(QStringLiteral("Superset sock path too long len=104 max=104")));
    // 103 bytes fit; there is just nothing there.
    EXPECT_EQ(SupersetConnection(pathOf(103), 2s).failure(), SupersetConnection::Failure::notUserSocket);
}

// The owner of the socket is checked before anything is sent: the host sees no request at all, not
// even the hello that would carry the token.
TEST_F(SupersetConnectionTest, TheTokenIsNeverSentToASocketOfAnotherUser)
{
    // Only root can give a file to another user, so the test is skipped for anyone else and does
    // not fail.
    if (::geteuid() != 0)
        GTEST_SKIP() << "handing the socket to another user needs root";
    ASSERT_EQ(::chown(QFile::encodeName(socketPath()).constData(), 65534, 65534), 0);
    SupersetConnection connection(socketPath(), 2s);
    EXPECT_EQ(connection.failure(), SupersetConnection::Failure::notUserSocket);
    EXPECT_TRUE(host->requests().isEmpty());
}

TEST(SupersetHostPathsTest, HomeComesFromTheEnvironmentWithTheTildeExpanded)
{
    TempHome home;
    QProcessEnvironment environment;
    EXPECT_EQ(SupersetHost::hostPaths(environment).socketPath, home.path(QStringLiteral(".superset/terminal-host.sock")));
    environment.insert(QStringLiteral("SUPERSET_HOME"), QString());
    EXPECT_EQ(SupersetHost::hostPaths(environment).tokenPath, home.path(QStringLiteral(".superset/terminal-host.token")));
    environment.insert(QStringLiteral("SUPERSET_HOME"), QStringLiteral("~/elsewhere"));
    EXPECT_EQ(SupersetHost::hostPaths(environment).socketPath, home.path(QStringLiteral("elsewhere/terminal-host.sock")));
}

}  // namespace
