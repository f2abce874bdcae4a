#include "session/IslandViewModel.h"
#include "platform/Defaults.h"
#include "services/AccessibilityManager.h"
#include "support/FakeAccessibilityTrust.h"
#include "support/FakeClock.h"
#include "support/TempHome.h"

using namespace std::chrono_literals;

namespace {

class IslandAccessibilityGateTest : public TempHomeTest {
protected:
    std::shared_ptr<FakeAccessibilityTrust> trust = std::make_shared<FakeAccessibilityTrust>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

TEST_F(IslandAccessibilityGateTest, AsksOnceUntilTheTrustIsSeen)
{
    IslandViewModel model(trust, clock);
    Defaults::standard()->set(QStringLiteral("accessibilityBannerDismissed"), true);
    EXPECT_TRUE(model.refreshAccessibilityGate(true));
    EXPECT_FALSE(Defaults::standard()->contains(QStringLiteral("accessibilityBannerDismissed")));
    EXPECT_TRUE(model.accessibility().isPolling());
    clock->advance(10s);
    model.refreshAccessibilityGate(true);
    EXPECT_EQ(trust->prompts, 1);

    trust->trusted = true;
    model.refreshAccessibilityGate(true);
    trust->trusted = false;
    model.refreshAccessibilityGate(true);
    EXPECT_EQ(trust->prompts, 2);
    model.refreshAccessibilityGate(false);
    EXPECT_EQ(trust->prompts, 2);
}

}  // namespace
