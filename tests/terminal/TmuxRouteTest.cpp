// The tmux route against a real tmux server of the test's own, whose pane runs a small program
// that prints every line it is given.
#include "terminal/TerminalInputInjector.h"


#include "support/FakeWorkspace.h"
#include "support/LogCapture.h"
#include "support/TmuxInput.h"
#include "support/TmuxServer.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace std::chrono_literals;

namespace {

// The path of the helper program comes from the build. The macro must expand to a string literal,
// since QStringLiteral accepts nothing else.
const QString echoProgram = QStringLiteral(VESTIBROOK_ECHO_KEYS);

auto contains(const QString& text)
{
    // The text is captured by value: callers pass temporaries, and a captured reference could
    // outlive them.
    return [text](const QString& screen) { return screen.contains(text); };
}

// Each test gets a tmux server and an injector of its own. The injector uses the system's real
// dependencies, with only the environment exchanged.
class TmuxRouteTest : public ::testing::Test {
protected:
    TmuxRouteTest()
    {
        auto deps = TerminalInputInjector::Dependencies::system(std::make_shared<FakeWorkspace>());
        // The environment is what leads the injector's tmux calls to this test's server. It must
        // be set before the dependencies are moved into the injector.
        deps.environment = server.environment();
        injector = std::make_unique<TerminalInputInjector>(std::move(deps));
    }

    // Screens are read on a worker thread, as the app reads them.
    std::optional<TerminalScreenReader::Snapshot> capture(const QString& tty)
    {
        // The launch policy forces a real second thread. Waiting with get() right away keeps the
        // references captured by the lambda valid until the capture is done.
        return std::async(std::launch::async, [&] { return injector->screen().captureVisibleScreen(tty, 0); }).get();
    }

    // The order matters: the server must exist before the constructor body asks for its
    // environment, and members are destroyed in reverse, so the injector goes before the server it
    // talks to.
    LogCapture logs;
    TmuxServer server;
    std::unique_ptr<TerminalInputInjector> injector;
};

TEST_F(TmuxRouteTest, TypesTextAndKeysIntoThePaneOfTheTtyAndReadsItBack)
{
    const auto pane = server.newSession({echoProgram});
    ASSERT_TRUE(pane);
    // Waiting for the program's first line makes sure that it holds the terminal before its
    // process group is read. Otherwise the group could be that of something started earlier.
    ASSERT_TRUE(server.waitForScreen(pane->id, contains(QStringLiteral("READY"))).contains(QStringLiteral("READY")));
    const auto agentGroup = TmuxInput::foregroundGroup(pane->tty);
    ASSERT_TRUE(agentGroup);

    TerminalInputInjector::InjectionOptions options;
    options.expectedForegroundPgrp = *agentGroup;
    // 14 bytes, not 13 characters: the "ö" takes two bytes in UTF-8, and the Return is counted.
    // The ";" at the end of the text must arrive as text although tmux uses it to separate
    // commands.
    EXPECT_EQ(injector->deliverInput(QStringLiteral("hello wörld;\r"), pane->tty, options),
              (TerminalInjectionResult{true, 14, std::nullopt}));
    EXPECT_TRUE(logs.contains(pane->tty + QStringLiteral(" targeted terminal-app injection OK before direct tty")));
    // Sequences, control keys and plain text mixed in one delivery; the program prints them in
    // escaped form, so the order can be compared.
    EXPECT_TRUE(injector->deliverInput(QStringLiteral("\x1b[A\x15x\x1b\r"), pane->tty, options).success);

    const QString typed = QStringLiteral("GOT 'hello wörld;'");
    const QString keys = QStringLiteral("GOT '\\x1b[A\\x15x\\x1b'");
    // Delivery returns once tmux has taken the keys, while the program prints later. The screen
    // must not be captured before its last line is there.
    server.waitForScreen(pane->id, contains(keys));
    const auto screen = capture(pane->tty);
    ASSERT_TRUE(screen);
    const QStringList lines = screen->text.split(QLatin1Char('\n'));
    // Each of the 40 rows ends in a line feed, so splitting leaves one empty piece after the last.
    EXPECT_EQ(lines.size(), 41) << "one line per row of the 40-row pane";
    // Row 0 holds READY. value() gives an empty string for a row that is not there, so a short
    // screen fails the comparison and does not crash.
    EXPECT_EQ(lines.value(1), typed);
    EXPECT_EQ(lines.value(2), keys);
}

TEST_F(TmuxRouteTest, NothingIsTypedIntoTheShellThatTookTheAgentsPlace)
{
    // An interactive shell gives each program it starts a process group of its own, which is what
    // this test tells apart. The fixed prompt text shows when the shell is ready.
    const auto pane = server.newSession({QStringLiteral("sh"), QStringLiteral("-i")}, 80, 24, {QStringLiteral("PS1=prompt$ ")});
    ASSERT_TRUE(pane);
    server.waitForScreen(pane->id, contains(QStringLiteral("prompt$")));
    // Must be read while the shell waits at its prompt; once the program runs, the foreground
    // group is the program's.
    const auto shellGroup = TmuxInput::foregroundGroup(pane->tty);
    server.tmux({QStringLiteral("send-keys"), QStringLiteral("-t"), pane->id, echoProgram,
                 QStringLiteral("Enter")});
    server.waitForScreen(pane->id, contains(QStringLiteral("READY")));
    const auto agentGroup = TmuxInput::foregroundGroup(pane->tty);
    ASSERT_TRUE(agentGroup);
    // Were the two groups the same, the stale check could not notice the change and the rest of
    // the test would prove nothing.
    ASSERT_NE(agentGroup, shellGroup);

    TerminalInputInjector::InjectionOptions options;
    options.expectedForegroundPgrp = *agentGroup;
    // The first delivery has to succeed: it shows that the options are right while the program
    // lives, and "quit" then ends it.
    ASSERT_TRUE(injector->deliverInput(QStringLiteral("quit\r"), pane->tty, options).success);
    // The shell takes the terminal back some time after the program ends. The loop waits for that
    // for up to 250 times 20 ms, about 5 seconds, and the assertion after it fails if it never
    // happened.
    for (int i = 0; i < 250 && TmuxInput::foregroundGroup(pane->tty) == agentGroup; ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(TmuxInput::foregroundGroup(pane->tty), shellGroup);

    // Same terminal and options as the delivery that worked; only the foreground group has
    // changed. The text is a shell command, which would run if it got through.
    EXPECT_EQ(injector->deliverInput(QStringLiteral("touch typed-into-the-shell\r"), pane->tty, options),
              (TerminalInjectionResult{false, 0, std::nullopt}));
    EXPECT_TRUE(logs.contains(QStringLiteral("[TerminalInjector] Refusing stale tty injection tty=%1 expectedPgrp=%2")
                                  .arg(pane->tty)
                                  .arg(*agentGroup)));
    // Reads the pane itself as well, so the test does not depend on the reported result alone.
    const auto screen = capture(pane->tty);
    ASSERT_TRUE(screen);
    EXPECT_FALSE(screen->text.contains(QStringLiteral("typed-into-the-shell")));
}

TEST_F(TmuxRouteTest, ATtyNoPaneShowsIsNotReachedByTheTmuxRoute)
{
    const auto pane = server.newSession({echoProgram});
    ASSERT_TRUE(pane);
    // Ending the server takes the pane away while its tty name is still in hand, which gives a tty
    // that no pane shows.
    server.tmux({QStringLiteral("kill-server")});
    // The tmux route is called directly here, so no other way of delivery can step in and hide its
    // answer.
    EXPECT_EQ(injector->apps().injectViaTmux(pane->tty, QStringLiteral("y")), TerminalAppTargets::Answer::failed);
    EXPECT_TRUE(logs.contains(QStringLiteral("tmux exact target unavailable: no pane shows tty=") + pane->tty));
}

}  // namespace
