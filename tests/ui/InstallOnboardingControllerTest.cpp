/*
 * Drives InstallOnboardingController through launches, completion, closing and the detour to the
 * system settings, with no real window. The fixture hands it a window factory that keeps the
 * callbacks it receives, so a test plays the user by calling onStart, onOpenAccessibilitySettings
 * or closeByUser. The controller's reactions are then read from the moves list, the fake
 * workspace, AppSignals and the completion flag in Defaults. A further launch is simulated by
 * calling make again, which replaces the controller but leaves the Defaults as they are.
 */
#include "ui/InstallOnboardingController.h"

#include "backend/AuthManager.h"
#include "platform/Defaults.h"
#include "services/AppSignals.h"
#include "support/EventLoop.h"
#include "support/FakeAccessibilityTrust.h"
#include "support/FakeClock.h"
#include "support/FakeWorkspace.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

const QString kFlag = QStringLiteral("installOnboardingCompleted.v1");

/// Records how the controller moves its window.
class RecordingWindow final : public InstallOnboardingController::Window {
public:
    explicit RecordingWindow(QStringList& moves) : m_moves(moves) {}
    // Destruction is logged too, so a test can check that the window was ordered out before it was
    // freed.
    ~RecordingWindow() override { m_moves << QStringLiteral("destroyed"); }
    void bringToFront() override { m_moves << QStringLiteral("front"); }
    void stepBack() override { m_moves << QStringLiteral("back"); }
    void orderOut() override { m_moves << QStringLiteral("out"); }

private:
    QStringList& m_moves;
};

class InstallOnboardingControllerTest : public TempHomeTest {
protected:
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<FakeAccessibilityTrust> trust = std::make_shared<FakeAccessibilityTrust>();
    QStringList moves;
    int windowsMade = 0;
    OnboardingFlow::Callbacks callbacks;
    std::function<void()> closeByUser;
    std::unique_ptr<AuthManager> auth;
    // Declared last and so destroyed first: it was built with *auth, and a window that goes with
    // it still writes to moves in its destructor.
    std::unique_ptr<InstallOnboardingController> controller;

    /// A controller as a launch makes it; `backend`: a backend is set, so this computer can pair.
    InstallOnboardingController& make(bool paired, bool backend = true)
    {
        if (paired)
            Defaults::standard()->set(QStringLiteral("vestibrook_paired_user_id"), QStringLiteral("user-1"));
        // The previous controller was built with *auth, so it has to go before auth is replaced
        // below. References returned by an earlier make dangle from here on.
        controller.reset();
        AuthManager::Environment backendEnvironment;
        if (backend) {
            backendEnvironment.baseAddress = QStringLiteral("https://backend.test");
            backendEnvironment.publicKey = QStringLiteral("anon");
        }
        auth = std::make_unique<AuthManager>(backendEnvironment, nullptr);
        InstallOnboardingController::Environment environment;
        // Both arguments land in the fixture and replace those of an earlier window, so a test
        // that calls them speaks for the window made last.
        environment.makeWindow = [this](OnboardingFlow::Callbacks given, std::function<void()> closedByUser) {
            ++windowsMade;
            callbacks = std::move(given);
            closeByUser = std::move(closedByUser);
            return std::make_unique<RecordingWindow>(moves);
        };
        environment.trust = trust;
        environment.workspace = workspace;
        environment.clock = clock;
        controller = std::make_unique<InstallOnboardingController>(*auth, environment);
        return *controller;
    }
};

TEST_F(InstallOnboardingControllerTest, APairedFinishedMacSeesNoWindow)
{
    // The flag is stored before the controller exists, as an earlier launch would have left it.
    Defaults::standard()->set(kFlag, true);
    InstallOnboardingController& c = make(true);
    EXPECT_TRUE(c.isCompleted());
    c.showInstallOnboarding(false);
    EXPECT_EQ(windowsMade, 0);
    c.showInstallOnboarding(true);
    EXPECT_EQ(windowsMade, 1) << "force skips only the completion test";
}

// A completion flag without a pairing does not count while a backend is set: showing removes it
// and opens the window. The second call finds the window shown, and neither makes another nor
// raises it again.
TEST_F(InstallOnboardingControllerTest, AnUnpairedMacLosesTheFlagAndSeesTheWindowOnce)
{
    Defaults::standard()->set(kFlag, true);
    InstallOnboardingController& c = make(false);
    c.showInstallOnboarding(false);
    EXPECT_FALSE(Defaults::standard()->contains(kFlag));
    EXPECT_TRUE(c.isShown());
    c.showInstallOnboarding(false);
    EXPECT_EQ(windowsMade, 1);
    EXPECT_EQ(moves, QStringList{QStringLiteral("front")});
}

TEST_F(InstallOnboardingControllerTest, WithoutABackendOneCompletionIsEnoughUntilABackendIsSet)
{
    InstallOnboardingController& first = make(false, false);
    EXPECT_FALSE(first.isCompleted());
    first.showInstallOnboarding(false);
    ASSERT_TRUE(first.isShown());
    callbacks.onStart();
    EXPECT_TRUE(first.isCompleted()) << "nothing to pair with, so nothing left to do";
    processEventsFor(10ms);

    // The next launches.
    make(false, false).showInstallOnboarding(false);
    // Still 1: the stored flag alone keeps the second launch quiet as long as there is no backend.
    EXPECT_EQ(windowsMade, 1);
    EXPECT_TRUE(Defaults::standard()->boolValue(kFlag));

    // The Defaults are the same, but with a backend the flag no longer makes up for the missing
    // pairing, and the next show deletes it.
    InstallOnboardingController& withBackend = make(false, true);
    EXPECT_FALSE(withBackend.isCompleted()) << "now it can pair, so it asks again";
    withBackend.showInstallOnboarding(false);
    EXPECT_FALSE(Defaults::standard()->contains(kFlag));
    EXPECT_EQ(windowsMade, 2);
}

TEST_F(InstallOnboardingControllerTest, YieldsToTheSettingsAndReturnsOnlyOnTheGrant)
{
    // Both settings programs are running, so the activation below shows which one is chosen: 42,
    // although 41 comes first in the list.
    workspace->setApplications({FakeWorkspace::app(41, QStringLiteral("/usr/bin/systemsettings")),
                                FakeWorkspace::app(42, QStringLiteral("/usr/bin/gnome-control-center"))});
    InstallOnboardingController& c = make(false);
    c.showInstallOnboarding(false);

    callbacks.onAccessibilityGranted();
    EXPECT_EQ(moves, QStringList{QStringLiteral("front")}) << "a grant while in front changes nothing";

    // Two requests before any grant: each opens the page and steps the window back, hence two
    // "back" entries later, but a single grant brings the window to the front again.
    callbacks.onOpenAccessibilitySettings();
    callbacks.onOpenAccessibilitySettings();
    EXPECT_TRUE(c.isYielded());
    EXPECT_EQ(trust->openedPages.size(), 2);
    EXPECT_EQ(trust->openedPages.first(), QUrl(InstallOnboardingController::settingsLink));
    // Activation is not immediate. It waits on the fake clock, and both requests have come due
    // once 350 ms have passed.
    EXPECT_TRUE(workspace->activated().isEmpty());
    clock->advance(350ms);
    EXPECT_EQ(workspace->activated(), (QList<pid_t>{42, 42})) << "the preferred settings program, once per request";

    callbacks.onAccessibilityGranted();
    EXPECT_FALSE(c.isYielded());
    EXPECT_EQ(moves, (QStringList{"front", "back", "back", "front"}));
}

TEST_F(InstallOnboardingControllerTest, CompletingWhileYieldedRecordsAnnouncesAndRemovesTheWindow)
{
    int announced = 0;
    // The connections are bound to context and end with it. AppSignals::shared() outlives the test
    // and would otherwise call a lambda whose captured references are gone.
    QObject context;
    QObject::connect(&AppSignals::shared(), &AppSignals::installOnboardingDidComplete, &context, [&] { ++announced; });
    InstallOnboardingController& c = make(false);
    c.showInstallOnboarding(false);
    callbacks.onOpenAccessibilitySettings();
    callbacks.onStart();
    EXPECT_TRUE(Defaults::standard()->boolValue(kFlag));
    EXPECT_EQ(announced, 1);
    EXPECT_FALSE(c.isYielded());
    EXPECT_FALSE(c.isShown());
    // The event loop runs before destruction is expected, so the controller is free to release the
    // window after the callback has returned instead of in the middle of it.
    processEventsFor(10ms);
    EXPECT_EQ(moves, (QStringList{"front", "back", "out", "destroyed"}));

    // The window's callbacks outlive neither the window's use nor the controller.
    controller.reset();
    // callbacks is the fixture's own copy and can still be called after the controller is gone.
    // The call must have no effect, so the count stays at 1.
    callbacks.onStart();
    EXPECT_EQ(announced, 1);
}

TEST_F(InstallOnboardingControllerTest, ClosingTheWindowUnfinishedAnnouncesItAndAsksAgainNextTime)
{
    int dismissed = 0;
    int completed = 0;
    QObject context;
    QObject::connect(&AppSignals::shared(), &AppSignals::installOnboardingDismissed, &context, [&] { ++dismissed; });
    QObject::connect(&AppSignals::shared(), &AppSignals::installOnboardingDidComplete, &context, [&] { ++completed; });
    InstallOnboardingController& c = make(false);
    c.showInstallOnboarding(false);
    callbacks.onOpenAccessibilitySettings();
    closeByUser();
    closeByUser();
    EXPECT_EQ(dismissed, 1) << "a second close of a window already gone is nothing";
    EXPECT_EQ(completed, 0);
    EXPECT_FALSE(c.isShown());
    EXPECT_FALSE(c.isYielded());
    // Closing stores no completion, which is why the launch at the end of this test opens a second
    // window.
    EXPECT_FALSE(Defaults::standard()->contains(kFlag));
    processEventsFor(10ms);
    EXPECT_EQ(moves, (QStringList{"front", "back", "out", "destroyed"}));

    make(false).showInstallOnboarding(false);
    EXPECT_EQ(windowsMade, 2) << "the next start asks again";
}

}  // namespace
