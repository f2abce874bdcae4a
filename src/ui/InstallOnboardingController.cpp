#include "ui/InstallOnboardingController.h"

#include "services/AppSignals.h"
#include "backend/AuthManager.h"
#include "platform/Defaults.h"
#include "platform/SoftAssert.h"

namespace {

const QString kCompleted = QStringLiteral("installOnboardingCompleted.v1");

}  // namespace

InstallOnboardingController::InstallOnboardingController(AuthManager& auth) : m_auth(auth) {}

InstallOnboardingController& InstallOnboardingController::shared()
{
    static InstallOnboardingController* controller = new InstallOnboardingController(AuthManager::shared());
    return *controller;
}

bool InstallOnboardingController::isCompleted() const
{
    return Defaults::standard()->boolValue(kCompleted) && m_auth.isPaired();
}

void InstallOnboardingController::showInstallOnboarding(bool force)
{
    VB_ASSERT_MAIN_THREAD(return);
    if (!m_auth.isPaired())
        Defaults::standard()->remove(kCompleted);
    if (!force && isCompleted())
        return;
    if (m_shown)
        return;
    // later: the onboarding window (full-screen, status-window level, its three callbacks);
    // until then the decision is made and nothing is shown.
}

void InstallOnboardingController::completeInstallOnboarding()
{
    VB_ASSERT_MAIN_THREAD(return);
    Defaults::standard()->set(kCompleted, true);
    emit AppSignals::shared().installOnboardingDidComplete();
    m_shown = false;
}
