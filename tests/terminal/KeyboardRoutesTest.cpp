/*
 * Tests the injector's keyboard routes: pasting through the clipboard, typing key by key, asking
 * for the accessibility permission, and bringing a terminal's owner forward before typing. The
 * tests share a kitty with pid 100 whose shell has pts/1. Key events and pauses are only recorded,
 * and the delayed return of the old clipboard content waits until a test calls runMainWork().
 */
#include "InjectorFixture.h"

#include "services/AppSignals.h"

#include <QUrl>

#include <gmock/gmock.h>

#include <unistd.h>

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Key = KeyboardEvents::Key;
using Posted = FakeKeyboardEvents::Posted;

namespace {

// An expected event that presses a named key and carries no text. Without a target it is addressed
// to no particular process.
Posted key(Key k, std::optional<pid_t> target)
{
    return {{k, {}}, target};
}

Posted text(const QString& t, std::optional<pid_t> target)
{
    return {{std::nullopt, t}, target};
}

class KeyboardRoutesTest : public InjectorTest {
protected:
    void SetUp() override
    {
        // The program has to be known twice: the process tree makes it the owner of pts/1, and the
        // workspace lists it as an application.
        addTerminal(100, QStringLiteral("kitty"), 101, 1);
        workspace->setApplications({FakeWorkspace::app(100, {}, QStringLiteral("kitty"))});
    }
};

TEST_F(KeyboardRoutesTest, PastesTheTextPressesTheKeyAndPutsTheClipboardBack)
{
    // Two formats, one of them not text, so saving and restoring only the text would fail the last
    // check.
    const FakePasteboard::Contents before{{{QStringLiteral("text/plain"), "old"}, {QStringLiteral("image/png"), "\x89PNG"}}};
    pasteboard->held = before;
    EXPECT_TRUE(injector().keyboard().typeText(QStringLiteral("yes\r"), 100));
    // "yes\r" is split: the text is pasted and the carriage return becomes a press of the Return
    // key.
    EXPECT_THAT(keyboard->posted, ElementsAre(key(Key::paste, 100), key(Key::returnKey, 100)));
    EXPECT_THAT(pauses, ElementsAre(8ms, 180ms, 8ms));
    ASSERT_EQ(mainWork.size(), 1);
    // The old content must not return at once, since the target reads the clipboard only when it
    // handles the paste key. Until the delayed work runs, the clipboard holds "yes" without the
    // carriage return.
    EXPECT_EQ(mainWork.first().first, 500ms);
    EXPECT_EQ(pasteboard->text(), QStringLiteral("yes"));
    runMainWork();
    EXPECT_EQ(pasteboard->held, before);
}

TEST_F(KeyboardRoutesTest, AClipboardThatHeldNothingIsLeftEmpty)
{
    EXPECT_TRUE(injector().keyboard().typeText(QStringLiteral("secret"), 100));
    // Restoring has to clear the clipboard here, or the typed text would stay in it.
    runMainWork();
    EXPECT_TRUE(pasteboard->held.formats.isEmpty());
}

TEST_F(KeyboardRoutesTest, WhatTheUserCopiedMeanwhileIsKept)
{
    pasteboard->held = FakePasteboard::textContents(QStringLiteral("old"));
    EXPECT_TRUE(injector().keyboard().typeText(QStringLiteral("yes"), 100));
    // Falls between the paste and the restore. The restore must notice that the clipboard no
    // longer holds the typed text and then leave it alone.
    pasteboard->held = FakePasteboard::textContents(QStringLiteral("copied by the user"));
    runMainWork();
    EXPECT_EQ(pasteboard->text(), QStringLiteral("copied by the user"));
}

TEST_F(KeyboardRoutesTest, AFailedClipboardWritePutsTheOldContentBackAndTypesNothing)
{
    pasteboard->held = FakePasteboard::textContents(QStringLiteral("old"));
    pasteboard->setTextSucceeds = false;
    EXPECT_FALSE(injector().keyboard().typeText(QStringLiteral("yes\r"), 100));
    EXPECT_TRUE(keyboard->posted.isEmpty());
    // The old content returns at once, with nothing left for later: no paste was sent, so there is
    // no reader to wait for.
    EXPECT_EQ(pasteboard->restores, 1);
    EXPECT_TRUE(mainWork.isEmpty());
}

TEST_F(KeyboardRoutesTest, ALoneKeyIsPressedWithoutTheClipboard)
{
    // An escape character alone maps to a key and leaves no text to paste, so the clipboard is not
    // written.
    EXPECT_TRUE(injector().keyboard().typeText(QStringLiteral("\x1b"), std::nullopt));
    EXPECT_THAT(keyboard->posted, ElementsAre(key(Key::escape, std::nullopt)));
    EXPECT_TRUE(pasteboard->written.isEmpty());
}

TEST_F(KeyboardRoutesTest, KeystrokesTypeRunsOfTextAndNameCursorKeys)
{
    // Splits into five events: "ab", cursor down for the three characters ESC [ B, "c", Return and
    // Escape. The last ESC has no sequence after it and so counts as the key itself. One pause
    // belongs to each event.
    EXPECT_TRUE(injector().keyboard().typeUnicodeKeystrokes(QStringLiteral("ab\x1b[Bc\r\x1b"), 100));
    EXPECT_THAT(keyboard->posted, ElementsAre(text(QStringLiteral("ab"), 100), key(Key::down, 100),
                                              text(QStringLiteral("c"), 100), key(Key::returnKey, 100),
                                              key(Key::escape, 100)));
    EXPECT_EQ(pauses.size(), 5);
    keyboard->postSucceeds = false;
    EXPECT_FALSE(injector().keyboard().typeUnicodeKeystrokes(QStringLiteral("x"), 100));
}

TEST_F(KeyboardRoutesTest, MissingTrustIsAskedForOncePerRun)
{
    trust->trusted = false;
    int notices = 0;
    // Ties the connection to this test, as the signals object is shared and outlives it. Declared
    // after the counter, it is destroyed first, so the lambda cannot touch a counter that is gone.
    QObject context;
    QObject::connect(&AppSignals::shared(), &AppSignals::accessibilityRequired, &context, [&] { ++notices; });
    // With false the check only answers: it queues no work for the main thread.
    EXPECT_FALSE(injector().keyboard().checkAccessibilityTrust(false));
    EXPECT_TRUE(mainWork.isEmpty());
    EXPECT_FALSE(injector().keyboard().checkAccessibilityTrust(true));
    EXPECT_FALSE(injector().keyboard().checkAccessibilityTrust(true));
    // Two checks asked for the permission, yet together they may give only one notice, one prompt
    // and one opened page.
    runMainWork();
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(trust->prompts, 1);
    EXPECT_THAT(trust->openedPages,
                ElementsAre(QUrl(QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"))));
}

TEST_F(KeyboardRoutesTest, AProgramShowingTwoTerminalsIsNeverTypedInto)
{
    // Gives pid 100 a second terminal, pts/8. Keys are sent to a process and not to a tty, so
    // nothing could tell which of the two would receive them.
    tree.add(FakeProcess(110, QStringLiteral("zsh")).parent(100).tty(8));
    // Already in front, so the refusal cannot come from a failed activation.
    workspace->setFrontmost(100);
    EXPECT_FALSE(injector().keyboard().injectViaActivatedOwner(QStringLiteral("/dev/pts/1"), QStringLiteral("y\r")));
    EXPECT_TRUE(logs.contains(
        QStringLiteral("[TerminalInjector] keyboard fallback refused: ambiguous app target tty=pts/1 owner=100 owned=pts/1,pts/8")));
    EXPECT_TRUE(keyboard->posted.isEmpty());
}

TEST_F(KeyboardRoutesTest, ActivationBringsTheOwnerForwardThenTypes)
{
    // The fake does not change the front program by itself, so this hook plays the part of a
    // desktop that obeys.
    keyboard->onActivate = [this](pid_t pid) { workspace->setFrontmost(pid); };
    EXPECT_TRUE(injector().keyboard().injectViaActivatedOwner(QStringLiteral("/dev/pts/1"), QStringLiteral("\r")));
    EXPECT_THAT(keyboard->activated, ElementsAre(100));
    EXPECT_THAT(keyboard->posted, ElementsAre(key(Key::returnKey, 100)));
    // The wait for activation comes before any key is pressed.
    EXPECT_EQ(pauses.first(), 120ms);
}

TEST_F(KeyboardRoutesTest, ActivationRefusesWhenTheOwnerStaysBehindOrIsThisProgram)
{
    // No hook is set here, so the owner is asked to come forward but never does, and the keys
    // would go to another program.
    EXPECT_FALSE(injector().keyboard().injectViaActivatedOwner(QStringLiteral("/dev/pts/1"), QStringLiteral("\r")));
    EXPECT_TRUE(logs.contains(QStringLiteral("activation fallback refused: owner app did not become frontmost pid=100")));

    // Makes the test's own process the owner of pts/12, which must be refused because the program
    // would type into itself.
    addTerminal(::getpid(), QStringLiteral("kitty"), 121, 12);
    // Ages the cached process listing, so that the terminal just added is seen.
    clock->advance(4s);
    EXPECT_FALSE(injector().keyboard().injectViaActivatedOwner(QStringLiteral("/dev/pts/12"), QStringLiteral("\r")));
    EXPECT_TRUE(logs.contains(QStringLiteral("activation fallback refused: tty owner resolved to Vestibrook tty=/dev/pts/12")));
    EXPECT_TRUE(keyboard->posted.isEmpty());
}

}  // namespace
