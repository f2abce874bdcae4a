#pragma once

#include "ui/InstallOnboardingController.h"

#include <QSize>

#include <functional>
#include <memory>

class AuthManager;
class OnboardingFlow;
class PairingAccount;
class QQuickView;

/// The first-run window: a frameless view covering the main screen above other windows, drawing
/// the flow it owns. It stops the flow's clock while hidden. Main thread only.
class OnboardingWindow final : public InstallOnboardingController::Window {
public:
    static constexpr QSize fallbackSize{1440, 900};

    /// `closedByUser` runs when the desktop closes the window (the flow's buttons only hide it).
    OnboardingWindow(std::unique_ptr<PairingAccount> account, OnboardingFlow::Callbacks callbacks,
                     std::function<void()> closedByUser);
    ~OnboardingWindow() override;

    /// The window over the shared pairing manager and the desktop; null when its view fails to load.
    [[nodiscard]] static std::unique_ptr<OnboardingWindow> create(AuthManager& auth, OnboardingFlow::Callbacks callbacks,
                                                                  std::function<void()> closedByUser);

    [[nodiscard]] bool isLoaded() const;
    [[nodiscard]] QQuickView& view() const { return *m_view; }
    [[nodiscard]] OnboardingFlow& flow() const { return *m_flow; }

    void bringToFront() override;
    void stepBack() override;
    void orderOut() override;

private:
    std::unique_ptr<PairingAccount> m_account;
    std::unique_ptr<OnboardingFlow> m_flow;
    std::unique_ptr<QQuickView> m_view;  // last, so it goes first: it binds to the flow
};
