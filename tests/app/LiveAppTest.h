#pragma once

#include "app/AppController.h"
#include "backend/AuthManager.h"
#include "backend/BackendCredential.h"
#include "backend/BackendMirror.h"
#include "platform/Clock.h"
#include "services/SleepManager.h"
#include "support/BackendStandin.h"
#include "support/FakeKeychain.h"
#include "support/FakePowerAssertions.h"
#include "support/FakeWorkspace.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "support/TestSettings.h"
#include "terminal/TerminalInputInjector.h"
#include "ui/InstallOnboardingController.h"

#include <memory>

/// A test of the app as it is composed for real: the controller's own services, the session model
/// and the backend mirror over the backend stand-in, as a computer of one account.
class LiveAppTest : public TempHomeTest {
protected:
    void TearDown() override;

    /// The app was paired with `account` when the last run ended.
    void pairedWhenLastRunEnded();
    /// Builds the controller over `clock`; returns once its services started and its start-up task ran.
    void launch(std::shared_ptr<Clock> clock = Clock::system());

    BackendStandin& standin = BackendStandin::shared();
    const QString account = uniqueId("account-");
    const QString device = uniqueId("device-");
    FakeSecrets secrets;
    std::shared_ptr<KeychainCredential> credential = std::make_shared<KeychainCredential>(secrets.vault);
    TestSettings userSettings;
    /// The mirror the app makes over the stand-in; a test may tune it before the launch.
    BackendMirror::Environment mirrorEnvironment{.baseAddress = standin.url().toString(),
                                                 .publicKey = standin.anonKey(),
                                                 .credential = credential,
                                                 .deviceId = device,
                                                 .resubscribeDelay = std::chrono::milliseconds(50)};
    SleepManager sleepManager{std::make_shared<FakePowerAssertions>(), Clock::system()};
    LogCapture log;
    std::unique_ptr<AuthManager> auth;
    std::unique_ptr<InstallOnboardingController> onboarding;
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    TerminalInputInjector injector{TerminalInputInjector::Dependencies::system(workspace)};
    std::unique_ptr<AppController> controller;
};
