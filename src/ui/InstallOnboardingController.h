#pragma once

class AuthManager;

/// Decides whether the first-run onboarding is due and keeps its completed flag
/// ("installOnboardingCompleted.v1" in the standard defaults). Main thread only.
class InstallOnboardingController {
public:
    explicit InstallOnboardingController(AuthManager& auth);

    /// The one instance, over the shared pairing state.
    [[nodiscard]] static InstallOnboardingController& shared();

    /// The completed flag is set and this computer is paired.
    [[nodiscard]] bool isCompleted() const;
    /// Whether the onboarding window is on screen.
    [[nodiscard]] bool isShown() const { return m_shown; }

    /// Shows the onboarding unless it is complete (or `force`); a computer that is not paired
    /// loses the completed flag first, so it always sees the onboarding again.
    void showInstallOnboarding(bool force);
    /// The user finished: sets the flag, announces "installOnboardingDidComplete" and dismisses the window.
    void completeInstallOnboarding();

private:
    AuthManager& m_auth;
    bool m_shown = false;
};
