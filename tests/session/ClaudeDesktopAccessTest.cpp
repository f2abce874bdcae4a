/*
 * Checks how a permission decision becomes a key press in the Claude desktop app, and which log
 * line each outcome leaves. The fixture holds fakes for the accessibility trust, the running
 * applications and the keyboard, and answer() hands them to a new ClaudeDesktopAccess on each
 * call. A test therefore steers the outcome by changing the fakes between calls. Pauses are added
 * up instead of slept.
 */
#include "session/ClaudeDesktopAccess.h"

#include "support/FakeAccessibilityTrust.h"
#include "support/FakeKeyboardEvents.h"
#include "support/FakeWorkspace.h"

#include <gtest/gtest.h>

namespace {

using Key = KeyboardEvents::Key;

class ClaudeDesktopAccessTest : public ::testing::Test {
protected:
    ClaudeDesktopAccessTest()
    {
        trust->trusted = true;
        // The app to find is neither first in the list nor given a name, so it has to be
        // recognised by its path; the log still calls it Claude.
        workspace->setApplications({RunningApplication{41, QStringLiteral("/usr/bin/firefox"), QStringLiteral("Firefox")},
                                    RunningApplication{42, QStringLiteral("/opt/Claude/claude-desktop"), std::nullopt}});
    }

    bool answer(const QString& decision, const QString& tool = ClaudeDesktopAccess::kAccessTool)
    {
        const ClaudeDesktopAccess access({trust, workspace, keyboard,
                                          [this](std::chrono::milliseconds pause) { paused += pause; },
                                          [this](const QString& line) { log << line; }});
        return access.answer(QStringLiteral("sess-1"), decision, tool, QStringLiteral("Claude wants to use your screen"));
    }

    std::shared_ptr<FakeAccessibilityTrust> trust = std::make_shared<FakeAccessibilityTrust>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<FakeKeyboardEvents> keyboard = std::make_shared<FakeKeyboardEvents>();
    std::chrono::milliseconds paused{0};
    QStringList log;
};

TEST_F(ClaudeDesktopAccessTest, AllowAcceptsAndAnyOtherDecisionEscapesInTheActivatedApp)
{
    const struct {
        const char* decision;
        Key key;
    } cases[] = {{"allow", Key::controlReturn}, {"deny", Key::escape}, {"cancel", Key::escape}};
    for (const auto& c : cases) {
        // Cleared for each row so that index 0 and the log belong to this decision. `activated`
        // and `paused` are left to add up and are checked after the loop.
        keyboard->posted.clear();
        log.clear();
        EXPECT_TRUE(answer(QString::fromLatin1(c.decision))) << c.decision;
        ASSERT_EQ(keyboard->posted.size(), 1) << c.decision;
        EXPECT_EQ(keyboard->posted[0].event.key, c.key) << c.decision;
        EXPECT_EQ(keyboard->posted[0].target, 42) << "posted only while the app has the focus";
        EXPECT_EQ(log, QStringList{QStringLiteral("claude desktop access permission sent sid=sess-1 decision=") +
                                   QLatin1String(c.decision) + " app=Claude desc=Claude wants to use your screen"});
    }
    EXPECT_EQ(keyboard->activated, (QList<pid_t>{42, 42, 42}));
    // The total over three answers, so 150 ms for each if they pause alike.
    EXPECT_EQ(paused, std::chrono::milliseconds(450));
}

TEST_F(ClaudeDesktopAccessTest, OtherToolsAreLeftAloneAndEachFailureSaysWhy)
{
    EXPECT_FALSE(answer("allow", "Bash"));
    EXPECT_TRUE(log.isEmpty()) << "another tool is not this route's";

    keyboard->postSucceeds = false;
    EXPECT_FALSE(answer("allow"));
    // Posting is still set to fail here, yet the reason logged is noAccessibility: trust is
    // checked before a key is posted. The missing app below is likewise reported ahead of the
    // failing post.
    trust->trusted = false;
    EXPECT_FALSE(answer("allow"));
    trust->trusted = true;
    workspace->setApplications({RunningApplication{41, QStringLiteral("/usr/bin/firefox"), QStringLiteral("Firefox")}});
    EXPECT_FALSE(answer("allow"));
    // The log is not cleared between the calls, so this also pins one line per failure, in call
    // order.
    EXPECT_EQ(log, (QStringList{"claude desktop access permission failed sid=sess-1 reason=eventCreateFailed",
                                "claude desktop access permission failed sid=sess-1 reason=noAccessibility",
                                "claude desktop access permission failed sid=sess-1 reason=noClaudeApp"}));
    EXPECT_TRUE(keyboard->posted.isEmpty());
}

}  // namespace
