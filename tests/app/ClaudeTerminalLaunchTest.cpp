// Claude opened in a new terminal for the phone, end to end: a tmux server of the test's own, a
// stand-in claude program that draws the trust prompt, the input box and a turn at work, and the
// app's own routes finding it, confirming the prompt and typing into it.
#include "app/TerminalRemoteCommandRoutes.h"

#include "HookTestSupport.h"
#include "agents/HookInstaller.h"
#include "app/SessionTerminalQueries.h"
#include "platform/Clock.h"
#include "platform/Pasteboard.h"
#include "platform/Paths.h"
#include "platform/TerminalLauncher.h"
#include "platform/TtyDevice.h"
#include "session/IslandViewModel.h"
#include "support/FakeWorkspace.h"
#include "terminal/ClaudeScreens.h"
#include "terminal/TerminalInputDriver.h"
#include "terminal/TerminalInputInjector.h"

#include "support/EventLoop.h"
#include "support/FakeAccessibilityTrust.h"
#include "support/IslandModelServices.h"
#include "support/TempHome.h"
#include "support/TmuxInput.h"
#include "support/TmuxServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <future>

using namespace ClaudeScreens;

namespace {

const QString sessionId = QStringLiteral("5f1c2d3e-7a8b-4c9d-8e0f-123456789abc");

class ClaudeTerminalLaunchTest : public TempHomeTest {
protected:
    void SetUp() override
    {
        // A tmux server ends by default with its last session; the sleeping one keeps it up for
        // two minutes.
        ASSERT_TRUE(server.newSession({QStringLiteral("sleep"), QStringLiteral("120")})) << "a server the user runs";
        QDir().mkpath(QFileInfo(claudePath()).path());
        ASSERT_TRUE(QFile::copy(QStringLiteral(VESTIBROOK_CLAUDE_STAND_IN), claudePath()));
        // The copy takes over the source's permissions, so the execute bit is set here whatever
        // the source has.
        QFile::setPermissions(claudePath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QDir().mkpath(project());

        // The driver and the routes are both built on *injector, so it has to exist before them.
        injector = TmuxInput::injector(server);
        auto deps = TerminalInputServices::system(*injector);
        routes = std::make_unique<TerminalRemoteCommandRoutes>(
            *injector, std::make_shared<TerminalInputDriver>(*injector, std::move(deps)),
            [](const QString&, const std::optional<QString>&, const std::optional<QString>&) { return std::nullopt; },
            [this] { return committedRows; },
            OtherRemoteRoutes{.launcher = TerminalLauncher::system(server.environment()),
                              .workspace = std::make_shared<FakeWorkspace>()});
    }

    [[nodiscard]] QString claudePath() const { return tempHome.path(QStringLiteral(".local/bin/claude")); }
    [[nodiscard]] QString project() const { return tempHome.path(QStringLiteral("project")); }
    // Empty while the log does not exist yet, so a test can poll it against the expected text
    // without a check of its own.
    [[nodiscard]] QString claudeLog() const
    {
        QFile file(tempHome.path(QStringLiteral(".local/bin/claude.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // The routes run off the main thread, as the uploader runs them, while the main thread
    // serves the clipboard.
    RemoteRouteOutcome resume(const QString& prompt)
    {
        // The lambda holds `prompt` by reference, which is sound because this method does not
        // return before the future is done.
        auto outcome = std::async(std::launch::async, [&] {
            return routes->resumeClaudeSessionInTerminal(sessionId, prompt, std::nullopt, project(), std::nullopt);
        });
        // The wait polls the future with a zero timeout rather than blocking on it, which leaves
        // the main thread free for the clipboard. Past the 60 seconds, get() still blocks until
        // the route returns.
        waitUntil([&] { return outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                  std::chrono::seconds(60));
        return outcome.get();
    }

    [[nodiscard]] QString realtimeLog() const
    {
        // Without a runtime path the file name is empty, open() fails and the log reads as empty.
        QFile file(Paths::runtimeFile(QStringLiteral("vestibrook-realtime.log")).value_or(QString()));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    /// A row of the backend mirror, as it last wrote it.
    [[nodiscard]] SessionRow liveRow(const QString& id) const
    {
        // Agent, folder and state are the same for every id, so two of these rows stand for two
        // live sessions sharing one folder.
        return SessionRow{.sessionId = id, .agentType = QStringLiteral("Claude"), .projectPath = project(),
                          .state = QStringLiteral("active")};
    }

    TmuxServer server;
    // Declared before the routes that refer to it, and so destroyed after them.
    std::unique_ptr<TerminalInputInjector> injector;
    std::unique_ptr<TerminalRemoteCommandRoutes> routes;
    // The routes' callback reads this list when it is called, so a test can change the rows after
    // SetUp.
    QList<SessionRow> committedRows;
};

// Follows one resume from the launch to the typed prompt, then checks that the routes still know
// the terminal and that the working screen is not taken for an input box.
TEST_F(ClaudeTerminalLaunchTest, ResumingOpensClaudeConfirmsTheTrustPromptAndTypesThePrompt)
{
    const RemoteRouteOutcome outcome = resume(QStringLiteral("Make the banner blue"));
    EXPECT_TRUE(outcome.completed) << outcome.text.toStdString();
    EXPECT_EQ(outcome.text, QStringLiteral("Prompt sent via Claude terminal"));
    EXPECT_TRUE(outcome.durationMs);
    // The stand-in reads the typed keys on its own time: the route's answer can come first.
    const QString expectedLog =
        QStringLiteral("ARGS --resume ") + sessionId + QStringLiteral("\nTRUSTED\nPROMPT Make the banner blue\n");
    // The whole log is compared, so a prompt typed twice or a second confirmation would fail as
    // surely as a missing one.
    EXPECT_TRUE(waitUntil([&] { return claudeLog() == expectedLog; }, std::chrono::seconds(10)))
        << claudeLog().toStdString();

    // The lookup callback finds nothing and committedRows is empty, so this answer can come just
    // from the launch above.
    const auto opened = routes->resolveSessionTTY(sessionId, project(), QStringLiteral("Claude"));
    ASSERT_TRUE(opened) << "the opened terminal is remembered for the session";
    std::optional<TerminalScreenReader::Snapshot> screen;
    EXPECT_TRUE(waitUntil(
        [&] {
            // Each pass takes a new snapshot on another thread. `screen` keeps the last one, which
            // is why the assertion after the loop also catches a capture that never succeeded.
            screen = std::async(std::launch::async, [&] { return injector->screen().captureVisibleScreen(opened->tty, 0); }).get();
            return screen && screen->text.contains(QStringLiteral("✽ Inferring…"));
        },
        std::chrono::seconds(10)));
    ASSERT_TRUE(screen);
    EXPECT_FALSE(isClaudeInputReadyScreen(screen->text)) << "a turn at work is not the input box";
}

// The file beside the program sets up one missed Enter. The resume must then see that the trust
// prompt has stayed, press again and still deliver the prompt.
TEST_F(ClaudeTerminalLaunchTest, AnEnterTheTerminalMissesIsPressedAgainThroughTheVisibleTerminal)
{
    QFile misses(tempHome.path(QStringLiteral(".local/bin/claude.misses")));
    ASSERT_TRUE(misses.open(QIODevice::WriteOnly));
    misses.write("1");
    // Closed before the resume starts the program, since QFile buffers writes and the text might
    // otherwise not be on disk yet.
    misses.close();

    const RemoteRouteOutcome outcome = resume(QStringLiteral("Rename the flag"));
    EXPECT_TRUE(outcome.completed) << outcome.text.toStdString();
    // These checks show that each entry was logged, not in which order.
    EXPECT_TRUE(realtimeLog().contains(QStringLiteral("trust still visible sid=")));
    EXPECT_TRUE(realtimeLog().contains(QStringLiteral("success=true bytes=1"))) << realtimeLog().toStdString();
    EXPECT_TRUE(realtimeLog().contains(QStringLiteral("trust advanced sid=")) &&
                realtimeLog().contains(QStringLiteral("source=visible")));
    // The same log as without a miss: one TRUSTED and one PROMPT, so the repeated Enter did not
    // end up as an empty prompt.
    const QString expectedLog =
        QStringLiteral("ARGS --resume ") + sessionId + QStringLiteral("\nTRUSTED\nPROMPT Rename the flag\n");
    EXPECT_TRUE(waitUntil([&] { return claudeLog() == expectedLog; }, std::chrono::seconds(10)))
        << claudeLog().toStdString();
}

// An agent merely working in the session's folder stands for the session only while the mirror's
// rows show the session live there and no other live session of the agent shares the folder.
TEST_F(ClaudeTerminalLaunchTest, TheFolderFallbackFollowsTheMirrorsRows)
{
    const QString agent = tempHome.path(QStringLiteral("bin/claude"));
    QDir().mkpath(QFileInfo(agent).path());
    // A copy of sleep named claude runs as a process of that name. It draws no screen, and none is
    // needed, since this test looks terminals up and types nothing.
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), agent));
    // Opened through a launcher directly, not through the routes, so they have no launch of their
    // own to remember.
    const TerminalLauncher::Result opened = TerminalLauncher::system(server.environment())
                                                ->open({.command = {agent, QStringLiteral("120")}, .workingDirectory = project()});
    ASSERT_TRUE(opened.tty);
    // No folder is passed, so the session's folder can come from its row in committedRows alone.
    const auto resolve = [&] { return routes->resolveSessionTTY(sessionId, std::nullopt, QStringLiteral("Claude")); };

    EXPECT_FALSE(resolve()) << "without a row the folder is not the session's";

    committedRows = {liveRow(sessionId)};
    std::optional<RemoteSessionTerminal> found;
    // The assignment inside the condition keeps the last answer for the comparison below.
    EXPECT_TRUE(waitUntil([&] { return (found = resolve()).has_value(); }, std::chrono::seconds(5)))
        << "the row names the folder, where the one agent runs";
    // After a timeout `found` is empty; the empty string then fails the comparison instead of an
    // empty optional being dereferenced.
    EXPECT_EQ(found ? found->tty : QString(), *opened.tty);

    // Now two live rows name the folder while one agent runs there, so the match that held a
    // moment ago has become ambiguous.
    committedRows << liveRow(QStringLiteral("0a1b2c3d-0000-4000-8000-000000000001"));
    EXPECT_FALSE(resolve()) << "another live session in the folder could own that agent";
    EXPECT_TRUE(realtimeLog().contains(QStringLiteral("otherLiveSessions=0a1b2c3d-0000-4000-8000-000000000001")))
        << realtimeLog().toStdString();
}

TEST_F(ClaudeTerminalLaunchTest, TheStandInsScreensAreClassifiedLikeTheRealOnes)
{
    const TerminalLauncher::Result opened =
        TerminalLauncher::system(server.environment())->open({.command = {claudePath()}, .workingDirectory = project()});
    ASSERT_TRUE(opened.tty);
    // The launcher gives a tty, but the calls below need a pane id. tmux is asked for the active
    // pane of its highest-numbered window, taken to be the one just opened, and trimmed() drops
    // the line feed after the id.
    const QString pane = QString::fromUtf8(server.tmux({QStringLiteral("display-message"), QStringLiteral("-p"),
                                                        QStringLiteral("-t"), QStringLiteral(":{end}"),
                                                        QStringLiteral("#{pane_id}")})
                                               .standardOutput)
                             .trimmed();
    // The inner lambda copies `text`, because it outlives the call that made it.
    const auto shows = [](const QString& text) { return [text](const QString& s) { return s.contains(text); }; };
    EXPECT_TRUE(isAnyClaudeTrustPrompt(server.waitForScreen(pane, shows(QStringLiteral("Enter to confirm")))));
    // Sent once the trust prompt is on screen; a key sent earlier could arrive before the program
    // is ready to read it.
    server.tmux({QStringLiteral("send-keys"), QStringLiteral("-t"), pane, QStringLiteral("Enter")});
    EXPECT_TRUE(isClaudeInputReadyScreen(server.waitForScreen(pane, shows(QStringLiteral("? for shortcuts")))));
    server.tmux({QStringLiteral("send-keys"), QStringLiteral("-t"), pane, QStringLiteral("hi"), QStringLiteral("Enter")});
    const QString working = server.waitForScreen(pane, shows(QStringLiteral("Inferring")));
    // One capture is held against both classifiers: a working screen taken for either would invite
    // typing in the middle of a turn.
    EXPECT_FALSE(isClaudeInputReadyScreen(working) || isAnyClaudeTrustPrompt(working));
}

TEST_F(ClaudeTerminalLaunchTest, WithoutClaudeTheInstallCommandIsTheAnswer)
{
    QFile::remove(claudePath());
    // Whatever is run through $SHELL now ends at once without output, so a claude known to the
    // login shell of the machine's user cannot turn up that way.
    qputenv("SHELL", "/bin/true");
    const RemoteRouteOutcome outcome = resume(QStringLiteral("hello"));
    qunsetenv("SHELL");
    EXPECT_FALSE(outcome.completed);
    EXPECT_TRUE(outcome.text.startsWith(QStringLiteral("Claude is not installed on this computer yet.")));
    EXPECT_TRUE(outcome.text.contains(QStringLiteral("npm install -g @anthropic-ai/claude-code")));
}

// ---- Two Claude sessions in one folder ---------------------------------------------------
// Each runs in a tmux pane of the same folder and starts its hooks as the real program does, in a
// session of their own without a terminal. The installed hook scripts name the agent's terminal,
// the session model records it, and the phone's routes ask the model.

enum class HookEngine { Helper, Python };

// GoogleTest finds this overload by argument-dependent lookup and uses it to name the parameter in
// its messages, instead of printing the enum's bytes.
void PrintTo(HookEngine engine, std::ostream* out)
{
    *out << (engine == HookEngine::Helper ? "the compiled helper" : "the Python fallback");
}

const QString firstSession = QStringLiteral("0c5a4e1f-1111-4aaa-8bbb-000000000001");
const QString secondSession = QStringLiteral("0c5a4e1f-2222-4aaa-8bbb-000000000002");

// Covers the way from a hook to a typed prompt. Call install() first, then openClaude() for each
// session, then deliverHookEvents() to let the model learn the terminals, and sendPrompt() last.
// The routes' lookup asks the model through SessionTerminalQueries, where the fixture above
// answers nullopt.
class HookedClaudeTerminals : public TempHomeTest {
protected:
    void install(HookEngine engine)
    {
        QDir().mkpath(project());
        QDir().mkpath(QFileInfo(claudePath()).path());
        ASSERT_TRUE(QFile::copy(QStringLiteral(VESTIBROOK_CLAUDE_STAND_IN), claudePath()));
        QFile::setPermissions(claudePath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // Chosen before installAll(), which installs the hooks according to what is in place by
        // then.
        engine == HookEngine::Helper ? useBuiltHookHelper() : useNoHookHelper();
        HookInstaller::installAll();
        // Holds in both directions: the helper must be there for Helper and absent for Python, or
        // the Python case could pass while running the helper.
        ASSERT_EQ(QFileInfo(HookInstaller::hookHelperPath()).isExecutable(), engine == HookEngine::Helper);
        // The watcher has to listen before the first Claude opens, or that session's hook event
        // would have no one to receive it.
        ASSERT_TRUE(live.watcher.isListening());

        injector = TmuxInput::injector(server);
        queries = std::make_unique<SessionTerminalQueries>(model.sessionStore(), model.permissionBoard(),
                                                           model.terminalBindings(), model.clock(), *injector);
        routes = std::make_unique<TerminalRemoteCommandRoutes>(
            *injector,
            std::make_shared<TerminalInputDriver>(*injector, TerminalInputServices::system(*injector)),
            [this](const QString& sessionId, const std::optional<QString>& folder, const std::optional<QString>& agent) {
                return queries->findTTYForRemotePrompt(sessionId, folder, agent);
            },
            [this] { return committedRows; },
            OtherRemoteRoutes{.launcher = TerminalLauncher::system(server.environment()),
                              .workspace = std::make_shared<FakeWorkspace>()});
    }

    [[nodiscard]] QString claudePath() const { return tempHome.path(QStringLiteral(".local/bin/claude")); }
    [[nodiscard]] QString project() const { return tempHome.path(QStringLiteral("project")); }

    bool paneShows(const QString& paneId, const QString& text)
    {
        return waitUntil([&] { return server.capture(paneId).contains(text); }, std::chrono::seconds(10));
    }

    /// Claude of `sessionId` in a pane of the project, past its trust prompt, its session live on the phone.
    std::optional<TmuxServer::Pane> openClaude(const QString& sessionId)
    {
        // `exec -a claude` replaces bash with python3 in the same process and terminal and sets
        // argv[0] to claude, so the process list shows an agent, not an interpreter. The single
        // quotes keep a path with spaces in one piece.
        const QString command = QStringLiteral("cd '%1' && exec -a claude /usr/bin/python3 '%2'").arg(project(), claudePath());
        auto pane = server.newSession({QStringLiteral("bash"), QStringLiteral("-c"), command}, 120, 40,
                                      {QStringLiteral("HOME=") + tempHome.home(),
                                       QStringLiteral("CLAUDE_STAND_IN_SESSION=") + sessionId});
        // Enter is held back until the prompt is drawn. A failed start or a screen that never
        // comes gives nullopt, which the tests assert on.
        if (!pane || !paneShows(pane->id, QStringLiteral("Enter to confirm")))
            return std::nullopt;
        server.tmux({QStringLiteral("send-keys"), QStringLiteral("-t"), pane->id, QStringLiteral("Enter")});
        if (!paneShows(pane->id, QStringLiteral("? for shortcuts")))
            return std::nullopt;
        // Added once the input box is up, so a session that failed to start leaves no live row
        // behind.
        committedRows << liveRow(sessionId);
        return pane;
    }

    [[nodiscard]] SessionRow liveRow(const QString& id) const
    {
        return SessionRow{.sessionId = id, .agentType = QStringLiteral("Claude"), .projectPath = project(),
                          .state = QStringLiteral("active")};
    }

    /// The hook events that arrived reach the session model, as the app hands them over.
    bool deliverHookEvents(qsizetype count)
    {
        // `count` is the number of events to wait for, counted from the start of the test. The
        // loop then hands over everything in live.events, and nothing is removed from it, so a
        // second call would replay the earlier events. The tests call it once, with 2 for two
        // opened sessions.
        if (!live.waitForEvents(count))
            return false;
        for (const DeliveredEvent& event : std::as_const(live.events))
            model.handleEvent(event.event, event.payload);
        return true;
    }

    /// Off the main thread, as the mirror's delivery runs: the session's terminal, and the routes'
    /// answer once they typed the prompt there; nothing found, nothing typed.
    template <typename T>
    T offMainThread(std::function<T()> work)
    {
        // `work` may hold references to the caller's locals, since the result is fetched before
        // this returns. T has to be named at the call, because it cannot be deduced from a lambda
        // passed as a std::function.
        auto result = std::async(std::launch::async, std::move(work));
        waitUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, std::chrono::seconds(60));
        return result.get();
    }

    std::optional<QString> sendPrompt(const QString& sessionId, const QString& prompt)
    {
        return offMainThread<std::optional<QString>>([&]() -> std::optional<QString> {
            const auto terminal = routes->resolveSessionTTY(sessionId, project(), QStringLiteral("Claude"));
            // nullopt stands for both outcomes, no terminal found and typing that failed; a tty
            // comes back just when the prompt was injected there.
            if (!terminal || !routes->injectPrompt(sessionId, *terminal, prompt, false))
                return std::nullopt;
            return terminal->tty;
        });
    }

    TmuxServer server;
    LiveWatcher live;
    // Declared before the model, which is constructed from its provider and player.
    IslandModelServices services;
    IslandViewModel model{std::make_shared<FakeAccessibilityTrust>(), TtyDevice::system(),
                          std::make_shared<FakeWorkspace>(), Clock::system(), SessionSources::standard(Clock::system()),
                          services.provider, services.player};
    std::unique_ptr<TerminalInputInjector> injector;
    // Built on the model's stores and *injector, and so declared after both to be destroyed before
    // them.
    std::unique_ptr<SessionTerminalQueries> queries;
    std::unique_ptr<TerminalRemoteCommandRoutes> routes;
    QList<SessionRow> committedRows;
};

// Runs its tests once for each engine; tests on the plain fixture call install() themselves.
class HookedClaudeTerminalsByEngine : public HookedClaudeTerminals, public ::testing::WithParamInterface<HookEngine> {
protected:
    void SetUp() override { install(GetParam()); }
};

// Both Claudes share the folder and the agent name, so neither can tell them apart. What remains
// is the terminal that each session's hook reported.
TEST_P(HookedClaudeTerminalsByEngine, APromptReachesTheTerminalOfItsOwnSessionOnly)
{
    const auto first = openClaude(firstSession);
    const auto second = openClaude(secondSession);
    ASSERT_TRUE(first && second);
    ASSERT_NE(first->tty, second->tty);
    ASSERT_TRUE(deliverHookEvents(2));

    // The session opened last is prompted first and then the other, so a lookup that settled on
    // one fixed pane would fail one of the two.
    EXPECT_EQ(sendPrompt(secondSession, QStringLiteral("Make the banner blue")), second->tty);
    EXPECT_TRUE(paneShows(second->id, QStringLiteral("❯ Make the banner blue")));
    EXPECT_EQ(sendPrompt(firstSession, QStringLiteral("Rename the flag")), first->tty);
    EXPECT_TRUE(paneShows(first->id, QStringLiteral("❯ Rename the flag")));

    // Each prompt has a word of its own, banner or flag, so a prompt typed into both panes shows
    // here even though the checks above passed.
    EXPECT_FALSE(server.capture(first->id).contains(QStringLiteral("banner")));
    EXPECT_FALSE(server.capture(second->id).contains(QStringLiteral("flag")));
}

// The generator is needed because test names allow no spaces, which the PrintTo text has.
INSTANTIATE_TEST_SUITE_P(Engines, HookedClaudeTerminalsByEngine, ::testing::Values(HookEngine::Helper, HookEngine::Python),
                         [](const auto& info) { return info.param == HookEngine::Helper ? "Helper" : "Python"; });

// A session of the folder whose hooks never named a terminal: the Claudes there belong to other
// sessions as far as anything shows, so the prompt is typed nowhere, and Claude is not opened a
// second time on a session that may be open here.
TEST_F(HookedClaudeTerminals, ASessionNoHookPlacedIsTypedNowhereAndSaysItsTerminalWasNotFound)
{
    install(HookEngine::Helper);
    const auto first = openClaude(firstSession);
    const auto second = openClaude(secondSession);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(deliverHookEvents(2));
    const QString unplaced = QStringLiteral("0c5a4e1f-3333-4aaa-8bbb-000000000003");
    // Three live rows now name the folder while two Claudes run in it, and the model knows the
    // terminal of neither as this session's.
    committedRows << liveRow(unplaced);
    // A marker text: the refused resume must not leave its prompt on the clipboard in place of
    // what the user copied.
    ASSERT_TRUE(Pasteboard::system()->setText(QStringLiteral("what the user copied")));

    EXPECT_EQ(sendPrompt(unplaced, QStringLiteral("Delete the cache")), std::nullopt);
    const RemoteRouteOutcome outcome = offMainThread<RemoteRouteOutcome>([&] {
        return routes->resumeClaudeSessionInTerminal(unplaced, QStringLiteral("Delete the cache"), std::nullopt, project(),
                                                     std::nullopt);
    });
    EXPECT_FALSE(outcome.completed);
    EXPECT_TRUE(outcome.text.startsWith(QStringLiteral("Vestibrook could not find the terminal of this Claude session on "
                                                       "this computer, so the prompt was not sent.")))
        << outcome.text.toStdString();
    EXPECT_EQ(Pasteboard::system()->text(), QStringLiteral("what the user copied"));
    const QString panes = QString::fromUtf8(server.tmux({QStringLiteral("list-panes"), QStringLiteral("-a")}).standardOutput);
    // list-panes -a prints one line for each pane of the server, so two line feeds are the two
    // panes opened above and a third would be a new terminal.
    EXPECT_EQ(panes.count(u'\n'), 2) << "no terminal was opened";
    // Keys typed by mistake would take a moment to be drawn, so the panes get 300 ms before their
    // silence counts.
    processEventsFor(std::chrono::milliseconds(300));
    for (const auto& pane : {*first, *second})
        EXPECT_FALSE(server.capture(pane.id).contains(QStringLiteral("cache")));
}

}  // namespace
