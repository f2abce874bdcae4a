// A phone's decision typed into the terminals that show a Codex remote session's terminal
// interface: which terminals count, which screens allow the keys, and the retries.

#include "session/CodexRemoteTUIPermission.h"

#include "support/FakeProcTree.h"
#include "support/ScreenFixtures.h"

#include <QFile>
#include <QMap>

#include <gmock/gmock.h>

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

const QString kThread = QStringLiteral("019b2f6e-4f94-7c21-9a3e-5d7f1b2c8e60");
const QString kServer = QStringLiteral("ws://127.0.0.1:41877");
const QString kTool = QStringLiteral("Bash");
// Has the form of a request's description: the reason on the first line, then the command after a
// dollar sign. The command is the one on the recorded codex-exec-approval screen, so that screen
// counts as showing this request.
const QString kApprovalDescription = QStringLiteral("Allow writing hello.txt outside the sandbox?\n$ echo hello > hello.txt && cat hello.txt");

CodexRemoteSessionState remoteSession()
{
    CodexRemoteSessionState session;
    session.shortSessionId = QStringLiteral("4f94");
    session.fullThreadId = kThread;
    session.serverURL = kServer;
    session.projectPath = QStringLiteral("/home/dev/project");
    return session;
}

// Command line of an interface attached to the session. Passing another thread or server gives a
// process of the same form that belongs elsewhere.
QStringList remoteInterfaceArgs(const QString& thread = kThread, const QString& server = kServer)
{
    return {QStringLiteral("node"), QStringLiteral("/usr/lib/node_modules/@openai/codex/bin/codex.js"),
            QStringLiteral("resume"), QStringLiteral("--remote"), server, thread, QStringLiteral("-C"),
            QStringLiteral("/home/dev/project"), QStringLiteral("--no-alt-screen")};
}

/// Terminals whose screens the test sets, keys it records, and the registry of one session.
struct RemoteTerminals {
    FakeProcTree tree;
    QMap<QString, std::optional<QString>> screens;  ///< by tty; a missing tty cannot be read
    std::optional<QString> knownTTY;
    QStringList typed;
    bool typingWorks = true;
    QList<std::chrono::milliseconds> pauses;
    QStringList log;

    // The scripted dependencies capture this, so the struct has to outlive the returned object and
    // stay where it is. The tests register their processes before this call; screens, knownTTY and
    // typingWorks are read when the lambdas run.
    CodexRemoteTUIPermission remote()
    {
        CodexRemoteTUIPermission::Dependencies deps;
        deps.findSession = [](const QString& id) -> std::optional<CodexRemoteSessionState> {
            // Both the full thread id and the short id lead to the same session; any other id is
            // unknown to the registry.
            if (id != kThread && id != QLatin1String("4f94"))
                return std::nullopt;
            return remoteSession();
        };
        deps.processes = tree.table();
        // QMap::value gives a default optional for a missing tty, so a terminal never set and one
        // set to nullopt look alike: unreadable.
        deps.captureScreen = [this](const QString& tty) { return screens.value(tty); };
        deps.resolveSessionTTY = [this](const QString&, const std::optional<QString>&) { return knownTTY; };
        deps.inject = [this](const QString& keys, const QString& tty) {
            // Recorded before the result is chosen, so attempts that fail are counted too.
            typed << tty + u'=' + keys;
            return TerminalInjectionResult{.success = typingWorks, .bytesInjected = typingWorks ? int(keys.size()) : 0,
                                           .errnoCode = std::nullopt};
        };
        // Nothing sleeps: the wait is just noted, so the retry test finishes at once and can
        // compare the exact delays.
        deps.pause = [this](std::chrono::milliseconds d) { pauses << d; };
        deps.realtimeLog = [this](const QString& line) { log << line; };
        return CodexRemoteTUIPermission(deps);
    }

    void runInterface(pid_t pid, int pts, const QStringList& args = remoteInterfaceArgs())
    {
        tree.add(FakeProcess(pid, QStringLiteral("node")).tty(pts).args(args));
    }
};

const QString kApprovalScreen = screenFixture("codex-exec-approval");
const QString kIdle = screenFixture("codex-idle");

TEST(CodexRemoteTUIPermission, OnlyTheSessionsRemoteInterfacesOnATerminalAreCandidates)
{
    RemoteTerminals terminals;
    terminals.runInterface(10, 1);
    terminals.runInterface(11, 1);  // the same terminal twice counts once
    terminals.tree.add(FakeProcess(12, QStringLiteral("node")).args(remoteInterfaceArgs()));  // no terminal
    // Has resume, --remote, the server and the thread like a real interface, but the app-server
    // argument must exclude it.
    terminals.runInterface(13, 2, {QStringLiteral("codex"), QStringLiteral("app-server"), QStringLiteral("resume"),
                                   QStringLiteral("--remote"), kServer, kThread});
    terminals.runInterface(14, 3, remoteInterfaceArgs(QStringLiteral("019b2f6e-aaaa-7c21-9a3e-5d7f1b2c8e61"),
                                                      QStringLiteral("ws://127.0.0.1:5000")));  // another session
    terminals.runInterface(15, 4, {QStringLiteral("vim"), kThread});                              // not an interface
    // Everything after -c is a single argument, so the flags and ids have to be found inside a
    // longer string, not compared as whole arguments.
    terminals.runInterface(16, 5, {QStringLiteral("sh"), QStringLiteral("-c"),
                                   QStringLiteral("codex resume --remote ") + kServer + u' ' + kThread});
    // Holds the short id 4f94 only with letters round it, and the server differs, so neither can
    // tie it to the session.
    terminals.runInterface(17, 6, remoteInterfaceArgs(QStringLiteral("x4f94x"), QStringLiteral("ws://other")));
    terminals.screens.insert(QStringLiteral("/dev/pts/1"), kApprovalScreen);
    terminals.screens.insert(QStringLiteral("/dev/pts/5"), kIdle);

    const auto candidates = terminals.remote().findCodexRemoteTUITerminals(remoteSession(), kThread, kTool, kApprovalDescription);
    using Candidate = CodexRemoteTUIPermission::Candidate;
    // The flag tells whether the terminal's screen shows this prompt. An interface that shows
    // something else remains a candidate, with false, and is thereby told apart from a missing
    // one.
    EXPECT_THAT(candidates, ElementsAre(Candidate{QStringLiteral("/dev/pts/1"), true},
                                        Candidate{QStringLiteral("/dev/pts/5"), false}))
        << "a shell's command line counts; a short id inside another word does not";
}

TEST(CodexRemoteTUIPermission, TheKeysGoToTheFirstTerminalThatShowsThisPrompt)
{
    struct Case {
        const char* name;
        std::optional<QString> first;
        std::optional<QString> second;
        const char* decision;
        QStringList typed;
    };
    // Allow is typed as y and Enter, deny as the Escape byte without Enter. An unreadable first
    // terminal is passed over and does not stop the search for one that shows the prompt.
    const Case cases[] = {
        {"only the second shows it", kIdle, kApprovalScreen, "allow", {QStringLiteral("/dev/pts/2=y\r")}},
        {"both show it", kApprovalScreen, kApprovalScreen, "allow", {QStringLiteral("/dev/pts/1=y\r")}},
        {"the first cannot be read", std::nullopt, kApprovalScreen, "deny", {QStringLiteral("/dev/pts/2=\x1b")}},
    };
    for (const Case& c : cases) {
        RemoteTerminals terminals;
        terminals.runInterface(10, 1);
        terminals.runInterface(11, 2);
        terminals.screens.insert(QStringLiteral("/dev/pts/1"), c.first);
        terminals.screens.insert(QStringLiteral("/dev/pts/2"), c.second);
        EXPECT_TRUE(terminals.remote().injectCodexRemoteTUIPermissionDecision(kThread, QLatin1String(c.decision), kTool,
                                                                             kApprovalDescription))
            << c.name;
        EXPECT_EQ(terminals.typed, c.typed) << c.name;
        EXPECT_TRUE(terminals.pauses.isEmpty()) << c.name;
    }
}

TEST(CodexRemoteTUIPermission, ATerminalShowingSomethingElseRefusesAtOnce)
{
    // The two ways a terminal fails to prove the prompt: a screen read without it, logged as
    // false, and a screen that could not be read, logged as nil.
    for (const std::optional<QString>& screen : {std::optional(kIdle), std::optional<QString>()}) {
        RemoteTerminals terminals;
        terminals.runInterface(10, 1);
        terminals.screens.insert(QStringLiteral("/dev/pts/1"), screen);
        EXPECT_FALSE(terminals.remote().injectCodexRemoteTUIPermissionDecision(kThread, "allow", kTool, kApprovalDescription));
        EXPECT_TRUE(terminals.typed.isEmpty());
        // One log line in all: unlike a missing terminal, an interface that is there without the
        // prompt is not tried again.
        EXPECT_THAT(terminals.log, ElementsAre(QStringLiteral("codex remote TUI permission has no verified visible "
                                                              "prompt; refusing inject sid=") +
                                               kThread + QStringLiteral(" candidates=/dev/pts/1=") +
                                               (screen ? QStringLiteral("false") : QStringLiteral("nil"))));
    }
}

TEST(CodexRemoteTUIPermission, WithoutAnInterfaceTheSessionsOwnTerminalServesWhenItShowsThePrompt)
{
    RemoteTerminals terminals;
    // The registry gives the tty without /dev/. The screen lookup, the keys and the log must use
    // the full path, or the screen stored under /dev/pts/7 would not be found.
    terminals.knownTTY = QStringLiteral("pts/7");
    terminals.screens.insert(QStringLiteral("/dev/pts/7"), kApprovalScreen);
    // No process runs here, so the search for interfaces finds nothing and the known tty is used.
    // The short id is accepted and is what the log repeats.
    EXPECT_TRUE(terminals.remote().injectCodexRemoteTUIPermissionDecision(QStringLiteral("4f94"), "allow", kTool, kApprovalDescription));
    EXPECT_EQ(terminals.typed, QStringList{QStringLiteral("/dev/pts/7=y\r")});
    EXPECT_EQ(terminals.log.first(),
              "codex remote TUI permission using resolved tty fallback sid=4f94 tty=/dev/pts/7 match=true");
}

TEST(CodexRemoteTUIPermission, NoTerminalOrFailedTypingIsTriedThreeTimesThenFails)
{
    // First no terminal exists, then one shows the prompt but typing into it fails. Both must end
    // in the same retries and the same final log line.
    for (const bool terminalExists : {false, true}) {
        RemoteTerminals terminals;
        if (terminalExists) {
            terminals.runInterface(10, 1);
            terminals.screens.insert(QStringLiteral("/dev/pts/1"), kApprovalScreen);
            terminals.typingWorks = false;
        }
        EXPECT_FALSE(terminals.remote().injectCodexRemoteTUIPermissionDecision(kThread, "allow", kTool, kApprovalDescription));
        // A first attempt that succeeds does not pause, as tested above, so three pauses for three
        // attempts mean that the last failure is followed by one too: 1200 ms in all before the
        // call gives up.
        EXPECT_EQ(terminals.pauses, (QList<std::chrono::milliseconds>{400ms, 400ms, 400ms}));
        EXPECT_EQ(terminals.typed.size(), terminalExists ? 3 : 0);
        const QStringList missing = terminals.log.filter(QStringLiteral("target missing; not opening terminal"));
        ASSERT_EQ(missing.size(), 3);
        EXPECT_TRUE(missing.last().endsWith(QLatin1String(" attempt=2")));
        EXPECT_EQ(terminals.log.last(), QStringLiteral("codex remote TUI permission failed sid=") + kThread +
                                            QStringLiteral(" decision=allow"));
    }
    RemoteTerminals unknown;  // not a session of the registry: nothing looked at, nothing said
    EXPECT_FALSE(unknown.remote().injectCodexRemoteTUIPermissionDecision(QStringLiteral("other"), "allow", kTool, kApprovalDescription));
    EXPECT_TRUE(unknown.log.isEmpty());
}

TEST(CodexRemoteTUIPermission, VisibilityIsTrueOnAnyShowingScreenAndFalseOnlyWhenAllWereRead)
{
    struct Case {
        const char* name;
        QList<std::optional<QString>> screens;
        std::optional<bool> visible;
    };
    // One showing screen outweighs unread and idle ones. Without it, an unread screen might hold
    // the prompt, so the answer is unknown; with no terminal it is unknown as well, because
    // nothing was read.
    const Case cases[] = {
        {"no terminal", {}, std::nullopt},
        {"one shows it", {kIdle, std::nullopt, kApprovalScreen}, true},
        {"one unread", {kIdle, std::nullopt}, std::nullopt},
        {"none shows it", {kIdle, kIdle}, false},
    };
    for (const Case& c : cases) {
        RemoteTerminals terminals;
        for (int i = 0; i < c.screens.size(); ++i) {
            // Index 0 becomes pid 10 on /dev/pts/1, index 1 pid 11 on /dev/pts/2. Each needs its
            // own terminal, since two interfaces on one tty count once.
            terminals.runInterface(10 + i, i + 1);
            terminals.screens.insert(QStringLiteral("/dev/pts/%1").arg(i + 1), c.screens.at(i));
        }
        EXPECT_EQ(terminals.remote().isCodexRemoteTUIPermissionVisible(kThread, kTool, kApprovalDescription), c.visible) << c.name;
    }
    RemoteTerminals terminals;
    terminals.runInterface(10, 1);
    // The prompt is on a screen here, so the unknown answer comes from the id alone.
    terminals.screens.insert(QStringLiteral("/dev/pts/1"), kApprovalScreen);
    EXPECT_EQ(terminals.remote().isCodexRemoteTUIPermissionVisible(QStringLiteral("other"), kTool, kApprovalDescription), std::nullopt)
        << "not a remote session";
}

}  // namespace
