#include "LiveAppTest.h"

#include "platform/Defaults.h"
#include "support/EventLoop.h"
#include "support/FakeAccessibilityTrust.h"
#include "usage/UsageGatherer.h"

#include <QThreadPool>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

void LiveAppTest::TearDown()
{
    controller.reset();
    // Pool work of the controller's reads the injector, which goes with the fixture.
    QThreadPool::globalInstance()->waitForDone();
    // Lets events that the pool work posted be handled while the fixture's members still exist.
    processEventsFor(50ms);
}

void LiveAppTest::pairedWhenLastRunEnded()
{
    credential->replace(standin.pairDevice(account, device));
    Defaults::standard()->set(QStringLiteral("vestibrook_paired_user_id"), account);
}

void LiveAppTest::launch(std::shared_ptr<Clock> clock)
{
    auth = std::make_unique<AuthManager>(AuthManager::Environment{.baseAddress = standin.url().toString(),
                                                                  .publicKey = standin.anonKey(),
                                                                  .credential = credential,
                                                                  .deviceId = device},
                                         nullptr);
    onboarding = std::make_unique<InstallOnboardingController>(
        *auth, InstallOnboardingController::Environment{
                   .trust = std::make_shared<FakeAccessibilityTrust>(), .workspace = workspace, .clock = clock});
    auto dependencies = AppController::Dependencies::standard(
        {*auth, *onboarding, sleepManager, secrets.vault, injector, workspace,
         UsageGatherer::gathering(std::make_shared<UsageGatherer>(secrets.vault))},
        std::move(clock));
    dependencies.makeUploader = [this](QObject* parent) { return new BackendMirror(mirrorEnvironment, userSettings.manager, parent); };
    controller = std::make_unique<AppController>(dependencies);
    // A timeout here ends only launch: the failure is recorded, but the calling test runs on.
    ASSERT_TRUE(waitUntil([this] { return log.contains(QStringLiteral("bootstrapServices startup task end")); }, 10s));
}
