/*
 * Checks which route the injector picks to get text into a terminal, and when it may move on to
 * the next. SetUp builds a fake process tree in which each terminal device has a different owner,
 * and the fakes record what was pushed to the device, posted as keys or run as a command. The
 * stale and foreign terminal checks come before any route; after them the terminal's own control,
 * direct input and the focused keyboard can follow one another. The tests read the result
 * (success, bytes delivered, errno) together with the log line that names the route.
 */
#include "InjectorFixture.h"

#include "transcripts/ConversationReader.h"

#include <QFile>

#include <gmock/gmock.h>

#include <cerrno>

using namespace std::chrono_literals;
using InjectionOptions = TerminalInputInjector::InjectionOptions;
using AgentType = ConversationReader::AgentType;

namespace {

const QString kittyTTY = QStringLiteral("/dev/pts/1");
const QString editorTTY = QStringLiteral("/dev/pts/2");
const QString loneTTY = QStringLiteral("/dev/pts/3");
const QString windowTTY = QStringLiteral("/dev/pts/4");
const QString appleTTY = QStringLiteral("/dev/pts/5");

// The tests choose a route by choosing a terminal: the last number given to addTerminal() and
// tty() is the N of /dev/pts/N.
class DeliveryStrategyTest : public InjectorTest {
protected:
    void SetUp() override
    {
        addTerminal(100, QStringLiteral("kitty"), 101, 1);
        // The agent is the foreground group of pts/1, which the stale check compares with. The
        // window id in its environment is what lets kitty's tool address this one window.
        tree.add(FakeProcess(102, QStringLiteral("claude")).parent(101).tty(1).foreground(102)
                     .env(QStringLiteral("KITTY_WINDOW_ID"), QStringLiteral("3")));
        addTerminal(200, QStringLiteral("code"), 201, 2);
        // This shell hangs directly under process 1, so no terminal application owns pts/3 and
        // only direct input is left for it.
        tree.add(FakeProcess(301, QStringLiteral("bash")).parent(1).tty(3));
        addTerminal(400, QStringLiteral("myterm"), 401, 4);
        addTerminal(500, QStringLiteral("Terminal"), 501, 5);
        // Process 400 is both a known application and the frontmost one, so keys for pts/4 can be
        // posted without activating anything.
        workspace->setApplications({FakeWorkspace::app(400, {}, QStringLiteral("My Term"))});
        workspace->setFrontmost(400);
        // Gives a search along PATH an executable to find. Its exit status comes from the fake
        // command runner, as set by kittenAnswers().
        home.write(QStringLiteral("bin/kitten"), "#!/bin/sh\n");
        QFile::setPermissions(home.path(QStringLiteral("bin/kitten")), QFile::ReadOwner | QFile::ExeOwner);
        environment.insert(QStringLiteral("PATH"), home.path(QStringLiteral("bin")));
    }

    void kittenAnswers(int status)
    {
        commands->answer(FakeCommandRunner::program(QStringLiteral("kitten")), FakeCommandRunner::exited(status));
    }

    // Covers all three ways out: bytes pushed to the device, keys posted and commands run.
    [[nodiscard]] bool nothingTyped() const
    {
        return ttys->pushed.isEmpty() && keyboard->posted.isEmpty() && commands->calls().isEmpty();
    }
};

TEST_F(DeliveryStrategyTest, AStaleForegroundIsRefusedBeforeAnythingIsTyped)
{
    InjectionOptions options;
    // The foreground group of pts/1 is 102, so 999 stands for an agent that has gone. The errno
    // stays empty because no system call was tried.
    options.expectedForegroundPgrp = 999;
    EXPECT_EQ(injector().deliverInput(QStringLiteral("y\r"), QStringLiteral("pts/1"), options),
              (TerminalInjectionResult{false, 0, std::nullopt}));
    EXPECT_TRUE(nothingTyped());
    EXPECT_TRUE(logs.contains(QStringLiteral("[TerminalInjector] Refusing stale tty injection tty=/dev/pts/1 expectedPgrp=999")));

    kittenAnswers(0);
    options.expectedForegroundPgrp = 102;
    EXPECT_TRUE(injector().deliverInput(QStringLiteral("y\r"), QStringLiteral("pts/1"), options).success);
}

TEST_F(DeliveryStrategyTest, ATtyThatIsNotTheUsersTerminalIsRefused)
{
    // The short name only gets /dev/ put in front and its dots are not resolved, so the fake has
    // to know the path in exactly this spelling.
    ttys->foreignTerminals.insert(QStringLiteral("/dev/pts/../pts/1"));
    EXPECT_FALSE(injector().deliverInput(QStringLiteral("y"), QStringLiteral("pts/../pts/1"), {}).success);
    EXPECT_TRUE(nothingTyped());
    EXPECT_TRUE(logs.contains(QStringLiteral("Refusing tty injection: not a terminal device of this user tty=/dev/pts/../pts/1")));
}

TEST_F(DeliveryStrategyTest, TheTerminalsOwnControlComesBeforeDirectInput)
{
    kittenAnswers(0);
    // The count is in UTF-8 bytes, not characters: y, s and Enter take one each and é takes two,
    // which makes 5.
    EXPECT_EQ(injector().deliverInput(QStringLiteral("yés\r"), kittyTTY, {}), (TerminalInjectionResult{true, 5, std::nullopt}));
    EXPECT_TRUE(ttys->openedPaths.isEmpty());
    EXPECT_TRUE(logs.contains(QStringLiteral("[TerminalInjector] /dev/pts/1 targeted terminal-app injection OK before direct tty")));
}

TEST_F(DeliveryStrategyTest, AFailedControlBeforeDirectInputStillLetsDirectInputTry)
{
    // A failed command counts as nothing typed, so direct input may send the whole text without
    // doubling it.
    kittenAnswers(1);
    EXPECT_EQ(injector().deliverInput(QStringLiteral("y"), kittyTTY, {}), (TerminalInjectionResult{true, 1, std::nullopt}));
    EXPECT_EQ(ttys->pushed, QByteArray("y"));
    EXPECT_TRUE(logs.contains(QStringLiteral("/dev/pts/1 targeted pre-direct injection failed; trying direct tty")));
    EXPECT_TRUE(logs.contains(QStringLiteral("/dev/pts/1 direct tty input injection OK")));
}

TEST_F(DeliveryStrategyTest, APartlyTypedTextIsNeverTypedAgainByAnotherRoute)
{
    // The first byte goes in and the second fails with errno 5. Sending "abc" again by keyboard
    // would leave "aabc" at the prompt, so delivery ends here although both keyboard options are
    // on.
    ttys->failAtByte = 1;
    InjectionOptions options;
    options.allowFocusedKeyboard = options.allowActivation = true;
    EXPECT_EQ(injector().deliverInput(QStringLiteral("abc"), loneTTY, options), (TerminalInjectionResult{false, 1, 5}));
    EXPECT_TRUE(keyboard->posted.isEmpty());
    EXPECT_TRUE(logs.contains(QStringLiteral("/dev/pts/3 direct tty input injection failed; focused fallback unavailable")));
}

TEST_F(DeliveryStrategyTest, AnEditorThatCannotBeAddressedGetsNoBlindKeystrokes)
{
    // Direct input is now refused with EPERM. The editor is frontmost and both keyboard options
    // are on, but that does not tell which of its panes would receive the keys, so none are
    // posted.
    ttys->capability = false;
    workspace->setFrontmost(200);
    InjectionOptions options;
    options.allowFocusedKeyboard = options.allowActivation = true;
    EXPECT_EQ(injector().deliverInput(QStringLiteral("y"), editorTTY, options), (TerminalInjectionResult{false, 0, EPERM}));
    EXPECT_TRUE(keyboard->posted.isEmpty());
    EXPECT_TRUE(logs.contains(QStringLiteral("/dev/pts/2 targeted terminal-app injection failed; refusing blind keyboard fallback")));
}

TEST_F(DeliveryStrategyTest, FallbackDeliveryKeepsTheDirectAttemptsErrno)
{
    ttys->capability = false;
    InjectionOptions options;
    options.allowFocusedKeyboard = true;
    // Success and an errno can stand side by side: the keyboard delivered both characters, and
    // EPERM tells why direct input did not. Callers must judge by the success flag.
    EXPECT_EQ(injector().deliverInput(QStringLiteral("y\r"), windowTTY, options), (TerminalInjectionResult{true, 2, EPERM}));
    EXPECT_EQ(keyboard->posted.size(), 2);
    EXPECT_TRUE(logs.contains(QStringLiteral("/dev/pts/4 focused keyboard injection OK")));
}

TEST_F(DeliveryStrategyTest, CodexAnswersNeverFallBackToTheKeyboard)
{
    ttys->capability = false;
    // Terminal, text and state are the same in both calls, so the agent type alone decides whether
    // the keyboard may be used.
    const auto codex = injector().injectTerminalInput(QStringLiteral("y\r"), windowTTY, AgentType::codex, std::nullopt);
    EXPECT_EQ(codex, (TerminalInjectionResult{false, 0, EPERM}));
    EXPECT_TRUE(keyboard->posted.isEmpty());

    const auto claude = injector().injectTerminalInput(QStringLiteral("y\r"), windowTTY, AgentType::claude, std::nullopt);
    EXPECT_EQ(claude, (TerminalInjectionResult{true, 2, EPERM}));
    EXPECT_FALSE(keyboard->posted.isEmpty());
}

TEST_F(DeliveryStrategyTest, ALoneKeyForTerminalGoesToItsOwnerBeforeDirectInput)
{
    // Replaces the list from SetUp, so that the owner of pts/5 is now a running application that
    // can be sent a key.
    workspace->setApplications({FakeWorkspace::app(500, {}, QStringLiteral("Terminal"))});
    EXPECT_EQ(injector().deliverInput(QStringLiteral("\r"), appleTTY, {}), (TerminalInjectionResult{true, 1, std::nullopt}));
    EXPECT_TRUE(ttys->openedPaths.isEmpty());
    EXPECT_TRUE(logs.contains(QStringLiteral("/dev/pts/5 background owner control-key injection OK before direct tty")));

    // The same terminal with more than a single key: this text takes the direct route, and the
    // device gets all four bytes.
    EXPECT_TRUE(injector().deliverInput(QStringLiteral("yes\r"), appleTTY, {}).success);
    EXPECT_EQ(ttys->pushed, QByteArray("yes\r"));
}

TEST_F(DeliveryStrategyTest, OptionsCanTryTheTerminalFirstOrForbidDirectInput)
{
    kittenAnswers(0);
    InjectionOptions first;
    // This option has its own log line, "visible app-specific", which tells it apart from the
    // usual attempt made before direct input.
    first.tryAppSpecificFirst = true;
    EXPECT_TRUE(injector().deliverInput(QStringLiteral("\r"), kittyTTY, first).success);
    EXPECT_TRUE(logs.contains(QStringLiteral("/dev/pts/1 visible app-specific injection OK")));

    InjectionOptions noDirect;
    noDirect.directInputDisabled = true;
    // Nothing owns pts/3, so with direct input forbidden no route is left. The errno is empty
    // because the device was never tried.
    EXPECT_EQ(injector().deliverInput(QStringLiteral("y"), loneTTY, noDirect), (TerminalInjectionResult{false, 0, std::nullopt}));
    EXPECT_TRUE(ttys->openedPaths.isEmpty());
    EXPECT_TRUE(logs.contains(QStringLiteral("/dev/pts/3 direct tty input disabled for this request")));
}

}  // namespace
