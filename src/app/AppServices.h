#pragma once

#include "usage/UsageSnapshotCoordinator.h"

#include <memory>

class AuthManager;
class InstallOnboardingController;
class SecretVault;
class SleepManager;
class TerminalInputInjector;
class Workspace;

/// The process-wide services the app makes once and the controller works with; the shell holds
/// them until it makes the controller.
struct AppServices {
    AuthManager& auth;
    InstallOnboardingController& onboarding;
    SleepManager& sleepManager;
    /// The start-up reads the pairing's token from it: it adopts no account before they load.
    /// The island's Claude plan is looked up in it too.
    SecretVault& secrets;
    /// The app's one injector: every typing into and reading of a terminal goes through it.
    TerminalInputInjector& injector;
    /// The app's one view of the desktop's applications (the injector's too): every part that
    /// looks for, brings forward or opens an application goes through it.
    std::shared_ptr<Workspace> workspace;
    /// Runs one gathering of the agents' usage for the shared snapshot (the app's:
    /// UsageGatherer::gathering).
    UsageSnapshotCoordinator::Gather gatherUsage;
};
