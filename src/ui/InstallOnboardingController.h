#pragma once

#include "ui/OnboardingFlow.h"

#include <QObject>
#include <QUrl>

#include <functional>
#include <memory>

class AccessibilityTrust;
class AuthManager;
class Clock;
class ClockTimer;
class Workspace;

/// Decides whether the first-run onboarding is due, shows its window, lets it step back while
/// the user grants the Accessibility permission in the desktop's settings and brings it back
/// on the grant, and on completion keeps the flag ("installOnboardingCompleted.v1" in the
/// standard defaults), announces it and removes the window. Main thread only.
class InstallOnboardingController {
public:
    /// The onboarding window as the controller drives it.
    class Window {
    public:
        virtual ~Window() = default;
        /// Above other windows, focused and in front.
        virtual void bringToFront() = 0;
        /// At the normal level, behind other windows.
        virtual void stepBack() = 0;
        /// Off the screen for good.
        virtual void orderOut() = 0;
    };

    struct Environment {
        /// Builds the window around a flow that calls back through `callbacks`; `closedByUser`
        /// runs when the desktop closes the window. Absent: no window.
        std::function<std::unique_ptr<Window>(OnboardingFlow::Callbacks callbacks, std::function<void()> closedByUser)>
            makeWindow{};
        std::shared_ptr<AccessibilityTrust> trust{};
        std::shared_ptr<Workspace> workspace{};
        std::shared_ptr<Clock> clock{};

        /// The real window on the desktop, over the app's `workspace`.
        [[nodiscard]] static Environment system(std::shared_ptr<Workspace> workspace);
        /// The trust, the workspace and the clock are all given.
        [[nodiscard]] bool isComplete() const { return trust && workspace && clock; }
    };

    static constexpr std::chrono::milliseconds settingsActivationDelay{350};
    static inline const QString settingsLink =
        QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
    /// The desktop settings programs brought forward after the page opens, in order of preference.
    static inline const QStringList settingsApplications{QStringLiteral("gnome-control-center"),
                                                         QStringLiteral("systemsettings")};

    /// `environment` is complete.
    InstallOnboardingController(AuthManager& auth, Environment environment);
    ~InstallOnboardingController();

    /// The completed flag is set and this computer is paired, or has no backend to pair with.
    [[nodiscard]] bool isCompleted() const;
    /// Whether the onboarding window exists.
    [[nodiscard]] bool isShown() const { return m_window != nullptr; }
    [[nodiscard]] bool isYielded() const { return m_yieldedForExternalPermissionFlow; }

    /// The shell's quit, offered by the window.
    std::function<void()> quitApplication;

    /// Shows the onboarding unless it is complete (or `force`); a computer that could pair but is
    /// not paired loses the completed flag first, so it always sees the onboarding again.
    void showInstallOnboarding(bool force);
    /// The user finished: sets the flag, announces "installOnboardingDidComplete" and dismisses the window.
    void completeInstallOnboarding();
    /// The user closed the window unfinished: the flag stays unset (the next start asks again),
    /// "installOnboardingDismissed" is announced and the window is removed.
    void dismissInstallOnboarding();
    /// The user asked for the permission: the window steps back and the settings come forward.
    void yieldToAccessibilitySettings();
    /// The permission arrived: a window that stepped back returns to the front.
    void resumeAfterAccessibilityGrant();

private:
    [[nodiscard]] OnboardingFlow::Callbacks callbacks();
    void activateSystemSettings();
    void closeInstallOnboarding();

    AuthManager& m_auth;
    Environment m_env;
    std::unique_ptr<Window> m_window;
    /// Holds a closed window's release until the next turn; gone with the controller.
    QObject m_releaseContext;
    bool m_yieldedForExternalPermissionFlow = false;
    std::vector<std::unique_ptr<ClockTimer>> m_settingsActivations;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
