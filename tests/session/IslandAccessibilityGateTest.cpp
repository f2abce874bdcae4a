/*
 * Drives the model's accessibility gate with a scripted trust flag and checks when the user is
 * prompted and when a change is announced. Each test builds its own model on the fixture's trust
 * and clock, flips the flag between gate calls, and reads the result from the prompt counter, the
 * stored defaults and the changed signal.
 */
#include "session/IslandViewModel.h"
#include "platform/Defaults.h"
#include "platform/TtyDevice.h"
#include "services/AccessibilityManager.h"
#include "support/FakeAccessibilityTrust.h"
#include "support/FakeClock.h"
#include "support/FakeWorkspace.h"
#include "support/IslandModelServices.h"
#include "support/TempHome.h"

using namespace std::chrono_literals;

namespace {

class IslandAccessibilityGateTest : public TempHomeTest {
protected:
    // Shared with the model, so setting `trusted` here is what the model's next gate call sees.
    std::shared_ptr<FakeAccessibilityTrust> trust = std::make_shared<FakeAccessibilityTrust>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

TEST_F(IslandAccessibilityGateTest, AsksOnceUntilTheTrustIsSeen)
{
    IslandModelServices services;
    IslandViewModel model(trust, TtyDevice::system(), std::make_shared<FakeWorkspace>(), clock,
                          SessionSources::standard(clock), services.provider, services.player);
    Defaults::standard()->set(QStringLiteral("accessibilityBannerDismissed"), true);
    EXPECT_TRUE(model.refreshAccessibilityGate(true));
    EXPECT_FALSE(Defaults::standard()->contains(QStringLiteral("accessibilityBannerDismissed")));
    EXPECT_TRUE(model.accessibility().isPolling());
    // Time alone does not earn a second prompt: ten seconds later, still untrusted, the count
    // stays at 1.
    clock->advance(10s);
    model.refreshAccessibilityGate(true);
    EXPECT_EQ(trust->prompts, 1);

    // A pass that sees the trust rearms the prompt, so losing it again raises the count from 1 to
    // 2.
    trust->trusted = true;
    model.refreshAccessibilityGate(true);
    trust->trusted = false;
    model.refreshAccessibilityGate(true);
    EXPECT_EQ(trust->prompts, 2);
    model.refreshAccessibilityGate(false);
    EXPECT_EQ(trust->prompts, 2);
}

// Every refresh pass asks again; an answer that did not change must not redraw the lists.
TEST_F(IslandAccessibilityGateTest, AnUnchangedAnswerChangesNothing)
{
    trust->trusted = true;
    IslandModelServices services;
    IslandViewModel model(trust, TtyDevice::system(), std::make_shared<FakeWorkspace>(), clock,
                          SessionSources::standard(clock), services.provider, services.player);
    // This first pass settles the answer before the signal is connected, so only later passes are
    // counted.
    model.refreshAccessibilityGate(false);
    int changes = 0;
    QObject::connect(&model, &IslandViewModel::changed, [&] { ++changes; });
    model.refreshAccessibilityGate(false);
    model.refreshAccessibilityGate(false);
    EXPECT_EQ(changes, 0);

    trust->trusted = false;
    model.refreshAccessibilityGate(false);
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(model.accessibility().needsAccessibility());
}

}  // namespace
