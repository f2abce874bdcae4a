/*
 * Runs the first-run onboarding from the stored flag and the pairing state.
 * showInstallOnboarding() creates the window, whose flow calls back into the controller to yield
 * to the desktop's settings, resume after the grant, complete or quit. Completion and dismissal
 * both end in closeInstallOnboarding(), which hides the window at once but destroys it later. A
 * non-null m_window is what "shown" means, and m_yieldedForExternalPermissionFlow links a yield to
 * the one resume that may follow it.
 */
#include "ui/InstallOnboardingController.h"

#include "backend/AuthManager.h"
#include "platform/AccessibilityTrust.h"
#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "platform/SoftAssert.h"
#include "platform/Workspace.h"
#include "services/AppSignals.h"
#include "ui/OnboardingWindow.h"


#include <algorithm>

namespace {

const QString kCompleted = QStringLiteral("installOnboardingCompleted.v1");

/// Runs `action` on the controller only while it still exists.
std::function<void()> weakly(const std::weak_ptr<bool>& alive, InstallOnboardingController* controller,
                             void (InstallOnboardingController::*action)())
{
    // The controller is held as a plain pointer, so the token must be checked before each use;
    // m_alive expires with the controller. This works because calls and destruction share the main
    // thread.
    return [alive, controller, action] {
        if (alive.lock())
            (controller->*action)();
    };
}

}  // namespace

InstallOnboardingController::Environment
InstallOnboardingController::Environment::system(std::shared_ptr<Workspace> workspace)
{
    Environment environment;
    environment.makeWindow = [](OnboardingFlow::Callbacks callbacks, std::function<void()> closedByUser) {
        return OnboardingWindow::create(AuthManager::shared(), std::move(callbacks), std::move(closedByUser));
    };
    environment.trust = AccessibilityTrust::system();
    environment.workspace = std::move(workspace);
    environment.clock = Clock::system();
    return environment;
}

InstallOnboardingController::InstallOnboardingController(AuthManager& auth, Environment environment)
    : m_auth(auth), m_env(std::move(environment))
{
    VB_ASSERT(m_env.isComplete(), return);
}

InstallOnboardingController::~InstallOnboardingController() = default;

// Without a backend nobody can pair: asking again at every start would only nag.
bool InstallOnboardingController::isCompleted() const
{
    return Defaults::standard()->boolValue(kCompleted) && (m_auth.isPaired() || !m_auth.hasBackend());
}

OnboardingFlow::Callbacks InstallOnboardingController::callbacks()
{
    const std::weak_ptr<bool> alive = m_alive;
    return {weakly(alive, this, &InstallOnboardingController::completeInstallOnboarding),
            weakly(alive, this, &InstallOnboardingController::yieldToAccessibilitySettings),
            weakly(alive, this, &InstallOnboardingController::resumeAfterAccessibilityGrant),
            [alive, this] {
                // quitApplication is read when the user quits, so it may be set after the window
                // was built.
                if (alive.lock() && quitApplication)
                    quitApplication();
            }};
}

void InstallOnboardingController::showInstallOnboarding(bool force)
{
    VB_ASSERT_MAIN_THREAD(return);
    // The removal outlasts this call: a later start without a backend also finds the flag gone and
    // shows the onboarding.
    if (!m_auth.isPaired() && m_auth.hasBackend())
        Defaults::standard()->remove(kCompleted);
    if (!force && isCompleted())
        return;
    // `force` skips only the completion test; a window that already exists is neither replaced nor
    // brought forward.
    if (m_window || !m_env.makeWindow)
        return;
    m_window = m_env.makeWindow(callbacks(), weakly(m_alive, this, &InstallOnboardingController::dismissInstallOnboarding));
    // The factory may return null; isShown() then stays false and the next call tries again.
    if (m_window)
        m_window->bringToFront();
}

void InstallOnboardingController::yieldToAccessibilitySettings()
{
    VB_ASSERT_MAIN_THREAD(return);
    m_yieldedForExternalPermissionFlow = true;
    // Steps back before the page opens, so that the window does not cover the settings.
    if (m_window)
        m_window->stepBack();
    m_env.trust->openSettingsPage(QUrl(settingsLink));
    // Finished timers are cleared at the next request; those still running must stay in the list,
    // which owns them.
    std::erase_if(m_settingsActivations, [](const auto& timer) { return !timer->isActive(); });
    m_settingsActivations.push_back(m_env.clock->startTimer(
        settingsActivationDelay, false, weakly(m_alive, this, &InstallOnboardingController::activateSystemSettings)));
}

void InstallOnboardingController::activateSystemSettings()
{
    // Looks once, among programs already running, which is why the call is delayed. The outer loop
    // goes over the names, so the preferred program wins even if it is listed later; with none
    // running, nothing happens.
    const QList<RunningApplication> running = m_env.workspace->runningApplications();
    for (const QString& name : settingsApplications) {
        const auto found = std::find_if(running.begin(), running.end(),
                                        [&](const RunningApplication& app) { return app.executableName() == name; });
        if (found != running.end()) {
            m_env.workspace->activate(found->processIdentifier);
            return;
        }
    }
}

void InstallOnboardingController::resumeAfterAccessibilityGrant()
{
    VB_ASSERT_MAIN_THREAD(return);
    // A grant that follows no yield, or a second one, must not pull the window to the front.
    if (!m_yieldedForExternalPermissionFlow)
        return;
    m_yieldedForExternalPermissionFlow = false;
    if (m_window)
        m_window->bringToFront();
}

void InstallOnboardingController::completeInstallOnboarding()
{
    VB_ASSERT_MAIN_THREAD(return);
    // The flag is stored before the signal, so listeners already find it set. The window still
    // exists at that point, whereas a dismissal closes it before announcing.
    Defaults::standard()->set(kCompleted, true);
    emit AppSignals::shared().installOnboardingDidComplete();
    closeInstallOnboarding();
}

void InstallOnboardingController::dismissInstallOnboarding()
{
    VB_ASSERT_MAIN_THREAD(return);
    // After completion has released the window, a late report of its closing ends here and
    // announces no dismissal.
    if (!m_window)
        return;
    closeInstallOnboarding();
    emit AppSignals::shared().installOnboardingDismissed();
}

void InstallOnboardingController::closeInstallOnboarding()
{
    m_yieldedForExternalPermissionFlow = false;
    if (!m_window)
        return;
    m_window->orderOut();
    // The flow whose button got us here lives in the window: release it on the next turn, or
    // with this controller should no turn come, while the display still exists.
    std::shared_ptr<Window> closing(m_window.release());
    // m_window is already null, so a new window could be shown at once. The queued functor holds
    // its own reference, which becomes the last one when this function returns.
    QMetaObject::invokeMethod(&m_releaseContext, [closing] {}, Qt::QueuedConnection);
}
