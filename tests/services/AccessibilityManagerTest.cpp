/*
 * Checks how a missing accessibility permission is noticed, asked for and seen to be granted. The
 * fake trust decides whether the permission is there and counts prompts, and the fake clock fires
 * the manager's polls and re-checks only when a test advances it. A grant is therefore noticed at
 * an exact moment, and the number of active timers shows what the manager still has pending.
 */
#include "services/AccessibilityManager.h"
#include "platform/Defaults.h"
#include "support/FakeAccessibilityTrust.h"
#include "support/FakeClock.h"
#include "support/TempHome.h"

using namespace std::chrono_literals;

namespace {

class AccessibilityManagerTest : public TempHomeTest {
protected:
    std::shared_ptr<FakeAccessibilityTrust> trust = std::make_shared<FakeAccessibilityTrust>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    // Declared after the trust and the clock because it is built from them, and members are
    // initialised in order of declaration.
    AccessibilityManager manager{trust, clock};
    int granted = 0;

    void SetUp() override { manager.onGranted = [this] { ++granted; }; }
};

TEST_F(AccessibilityManagerTest, GrantingWhilePollingEndsThePollAndTellsOnce)
{
    manager.startAccessibilityPolling(false);
    ASSERT_TRUE(manager.needsAccessibility());
    ASSERT_TRUE(manager.isPolling());
    manager.startAccessibilityPolling(false);  // never a second poll
    EXPECT_EQ(clock->activeTimers(), 1);

    // The poll runs every 5 seconds, so it has fired at 5 and 10 and is next due at 15. The grant
    // comes at 12 and is seen 3 seconds later, not a millisecond earlier.
    clock->advance(12s);
    trust->trusted = true;
    clock->advance(3s - 1ms);
    EXPECT_TRUE(manager.needsAccessibility());  // not yet re-checked
    clock->advance(1ms);
    EXPECT_FALSE(manager.needsAccessibility());
    EXPECT_FALSE(manager.isPolling());
    EXPECT_EQ(granted, 1);
    clock->advance(1min);
    EXPECT_EQ(granted, 1);
    EXPECT_EQ(clock->activeTimers(), 0);
}

TEST_F(AccessibilityManagerTest, PollingWhenTrustedStartsNoTimer)
{
    trust->trusted = true;
    manager.startAccessibilityPolling(false);
    EXPECT_FALSE(manager.isPolling());
    EXPECT_EQ(clock->activeTimers(), 0);
    EXPECT_EQ(granted, 0);  // it was never missing
}

TEST_F(AccessibilityManagerTest, PromptsAtMostOncePerFiveSeconds)
{
    manager.requestAccessibility();
    clock->advance(2s);
    // Clears the flag set by the first request, so that the check below can only pass if the
    // second one sets it again.
    manager.setHasRequestedAccessibility(false);
    manager.requestAccessibility();
    EXPECT_EQ(trust->prompts, 1);
    EXPECT_EQ(trust->openedPages,
              (QList<QUrl>{QUrl(QStringLiteral(
                  "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"))}));
    EXPECT_TRUE(manager.hasRequestedAccessibility());  // the second call still records the request
    EXPECT_TRUE(Defaults::standard()->boolValue(QStringLiteral("accessibilityPermissionRequested")));
    // Now 2 + 3 = 5 seconds after the first prompt, which is just enough for another.
    clock->advance(3s);
    manager.requestAccessibility();
    EXPECT_EQ(trust->prompts, 2);
}

TEST_F(AccessibilityManagerTest, RechecksAfterAPromptFollowTheUserWhileTheyGrant)
{
    manager.requestAccessibility();
    // A request schedules all its re-checks at once, each as a timer of its own.
    EXPECT_EQ(clock->activeTimers(), 30);
    clock->advance(1s);  // first re-check: still missing, so the 5 s poll starts
    EXPECT_TRUE(manager.isPolling());
    trust->trusted = true;
    clock->advance(1s);  // the next re-check sees it at once, before the poll would
    EXPECT_FALSE(manager.needsAccessibility());
    EXPECT_FALSE(manager.hasRequestedAccessibility());
    EXPECT_EQ(granted, 1);
    // Re-checks still pending would fire in this time, and none may announce the grant again.
    clock->advance(30s);
    EXPECT_EQ(granted, 1);
    EXPECT_EQ(clock->activeTimers(), 0);
}

// The permission is missing throughout. Dismissing hides that and stops the poll, and only a
// refresh with true brings it back.
TEST_F(AccessibilityManagerTest, DismissedBannerHidesTheNeedOnlyFromOrdinaryRefreshes)
{
    manager.startAccessibilityPolling(false);
    manager.dismissBanner();
    EXPECT_FALSE(manager.needsAccessibility());
    EXPECT_FALSE(manager.isPolling());

    manager.refreshAccessibilityState(false);
    EXPECT_FALSE(manager.needsAccessibility());
    manager.refreshAccessibilityState(true);
    EXPECT_TRUE(manager.needsAccessibility());
}

TEST_F(AccessibilityManagerTest, RequestedFlagSurvivesARestartUntilTheTrustIsSeen)
{
    manager.requestAccessibility();
    {
        // A second manager on the same storage plays the restarted application, since the flag is
        // read back from the defaults.
        AccessibilityManager restarted(trust, clock);
        EXPECT_TRUE(restarted.hasRequestedAccessibility());
        trust->trusted = true;
        restarted.refreshAccessibilityState(false);
        EXPECT_FALSE(restarted.hasRequestedAccessibility());
    }
    // One more manager shows that clearing the flag was stored too, and not just changed in
    // memory.
    EXPECT_FALSE(AccessibilityManager(trust, clock).hasRequestedAccessibility());
}

// The clock outlives the local manager, so a timer left on it would call into a destroyed object.
// Both the re-checks and the poll have to be cancelled.
TEST_F(AccessibilityManagerTest, DestroyedManagerLeavesNoTimerBehind)
{
    {
        AccessibilityManager local(trust, clock);
        local.requestAccessibility();
        local.startAccessibilityPolling(true);
    }
    EXPECT_EQ(clock->activeTimers(), 0);
    clock->advance(1min);  // nothing fires into the destroyed manager
}

}  // namespace
