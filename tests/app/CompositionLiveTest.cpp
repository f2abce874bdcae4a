// The app as it is composed for real: the controller's own services, the session model and the
// backend mirror over the backend stand-in, through the services' start and the start-up task.

#include "app/AppController.h"
#include "backend/AuthManager.h"
#include "backend/BackendCredential.h"
#include "backend/BackendMirror.h"
#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "services/SleepManager.h"
#include "session/IslandViewModel.h"
#include "session/PendingPermissionCards.h"
#include "session/PermissionBoard.h"
#include "session/RefreshCoordinator.h"
#include "support/BackendStandin.h"
#include "support/EventLoop.h"
#include "support/FakeKeychain.h"
#include "support/FakePowerAssertions.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "terminal/TerminalInputInjector.h"
#include "ui/InstallOnboardingController.h"
#include "usage/UsageGatherer.h"

#include <QJsonArray>
#include <QThreadPool>
#include <QUuid>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class CompositionLiveTest : public TempHomeTest {
protected:
    BackendStandin& standin = BackendStandin::shared();
    const QString account = QStringLiteral("account-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString device = QStringLiteral("device-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    FakeSecrets secrets;
    std::shared_ptr<KeychainCredential> credential = std::make_shared<KeychainCredential>(secrets.vault);
    SleepManager sleepManager{std::make_shared<FakePowerAssertions>(), Clock::system()};
    LogCapture log;
    std::unique_ptr<AuthManager> auth;
    std::unique_ptr<InstallOnboardingController> onboarding;
    TerminalInputInjector injector{TerminalInputInjector::Dependencies::system()};
    std::unique_ptr<AppController> controller;

    void TearDown() override
    {
        controller.reset();
        // Pool work of the controller's reads the injector, which goes with the fixture.
        QThreadPool::globalInstance()->waitForDone();
        processEventsFor(50ms);
    }

    /// The app paired with `account` when the last run ended.
    void pairedWhenLastRunEnded()
    {
        credential->replace(standin.pairDevice(account, device));
        Defaults::standard()->set(QStringLiteral("vestibrook_paired_user_id"), account);
    }

    /// Builds the controller; its services start and its start-up task runs once the loop turns.
    void launch()
    {
        auth = std::make_unique<AuthManager>(
            AuthManager::Environment{.baseAddress = standin.url().toString(),
                                     .publicKey = standin.anonKey(),
                                     .credential = credential,
                                     .deviceId = device},
            nullptr);
        onboarding = std::make_unique<InstallOnboardingController>(*auth);
        auto dependencies = AppController::Dependencies::standard(
            *auth, *onboarding, sleepManager, secrets.vault, injector,
            UsageGatherer::gathering(std::make_shared<UsageGatherer>(secrets.vault)), Clock::system());
        dependencies.makeUploader = [this](QObject* parent) {
            return new BackendMirror(BackendMirror::Environment{.baseAddress = standin.url().toString(),
                                                                .publicKey = standin.anonKey(),
                                                                .credential = credential,
                                                                .deviceId = device,
                                                                .resubscribeDelay = 50ms},
                                     parent);
        };
        controller = std::make_unique<AppController>(dependencies);
        ASSERT_TRUE(waitUntil([this] { return log.contains(QStringLiteral("bootstrapServices startup task end")); },
                              10s));
    }

    [[nodiscard]] bool showsCard(const QString& sessionId, const QString& tool) const
    {
        const QList<PermissionInfo> cards = controller->islandViewModel().permissionBoard().cards().rows();
        return std::any_of(cards.begin(), cards.end(), [&](const PermissionInfo& card) {
            return card.sessionId == sessionId && card.tool == tool;
        });
    }
};

TEST_F(CompositionLiveTest, EveryPortIsFilledOnceTheServicesStartAndAPairedAccountIsAdopted)
{
    pairedWhenLastRunEnded();
    launch();
    EXPECT_EQ(controller->unfilledPorts(), QStringList());
    EXPECT_TRUE(auth->isPaired());
    EXPECT_EQ(controller->uploader()->cachedUserId(), account);
    EXPECT_TRUE(controller->isUsageSyncRunning());
}

TEST_F(CompositionLiveTest, AComputerUnpairedWhileItWasOffUnpairsAtStartBeforeAnyPerUserWork)
{
    pairedWhenLastRunEnded();
    ASSERT_EQ(standin.service("DELETE", QStringLiteral("paired_devices?device_id=eq.") + device).status, 200);
    launch();
    EXPECT_TRUE(log.contains(QStringLiteral("No paired_devices row on startup")));
    EXPECT_FALSE(auth->isPaired());
    // The account was never adopted: no per-user step ran for it, and nothing per-user runs now.
    EXPECT_FALSE(log.contains(QStringLiteral("bootstrapServices updating userId after pairing")));
    EXPECT_FALSE(controller->uploader()->cachedUserId().has_value());
    EXPECT_FALSE(controller->isUsageSyncRunning());
}

TEST_F(CompositionLiveTest, APairingDuringTheRunRestoresTheAccountsPendingPermissions)
{
    launch();
    IslandViewModel& model = controller->islandViewModel();
    // A merge before the pairing finds no account whose requests it could restore.
    model.refresh(true);
    ASSERT_TRUE(waitUntil([&] { return model.refreshCoordinator().lastRefresh() && !model.refreshCoordinator().isRefreshing(); }, 10s));
    processEventsFor(200ms);
    const QString sessionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    ASSERT_EQ(standin
                  .service("POST", "permissions",
                           QJsonObject{{"user_id", account},
                                       {"device_id", device},
                                       {"session_id", sessionId},
                                       {"tool_name", "Bash"},
                                       {"description", "make test"},
                                       {"options", QJsonArray{QJsonObject{{"key", "1"}, {"label", "Yes"}},
                                                              QJsonObject{{"key", "2"}, {"label", "No"}}}}})
                  .status,
              201);

    credential->replace(standin.pairDevice(account, device));
    controller->handleUserIdChanged(account);
    EXPECT_TRUE(waitUntil([&] { return showsCard(sessionId, QStringLiteral("Bash")); }, 10s));
}

}  // namespace
