#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class AccessibilityTrust;
class Clock;
class ClockTimer;

/// Tracks whether the app may read and drive other applications, asks the user for it,
/// follows the user while they grant it, and remembers whether it asked and whether the
/// banner was dismissed. Main thread only.
class AccessibilityManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool needsAccessibility READ needsAccessibility NOTIFY needsAccessibilityChanged)
    Q_PROPERTY(bool hasRequestedAccessibility READ hasRequestedAccessibility NOTIFY hasRequestedAccessibilityChanged)

public:
    static constexpr std::chrono::milliseconds pollInterval{5000};
    static constexpr std::chrono::milliseconds promptThrottle{5000};
    static constexpr int recheckCount = 30;
    /// System Settings page of the permission.
    static const QString settingsPage;

    explicit AccessibilityManager(std::shared_ptr<AccessibilityTrust> trust, std::shared_ptr<Clock> clock,
                                  QObject* parent = nullptr);
    ~AccessibilityManager() override;

    /// The permission is missing and the banner is not dismissed.
    [[nodiscard]] bool needsAccessibility() const { return m_needsAccessibility; }
    /// The app has asked and the permission is still missing; survives restarts.
    [[nodiscard]] bool hasRequestedAccessibility() const { return m_hasRequestedAccessibility; }
    [[nodiscard]] bool isPolling() const { return m_pollTimer != nullptr; }

    /// Called once each time the permission goes from missing to granted.
    std::function<void()> onGranted;

    /// Re-reads the trust state; with the banner dismissed and no `ignoreDismissal` it reports no need.
    void refreshAccessibilityState(bool ignoreDismissal);
    void setHasRequestedAccessibility(bool requested);
    /// Re-checks every 5 s while the permission is missing; never more than one poll.
    void startAccessibilityPolling(bool ignoreDismissal);
    /// Prompts (at most once per 5 s), opens the settings page and re-checks 1 to 30 s later.
    void requestAccessibility();
    void dismissBanner();

signals:
    void needsAccessibilityChanged();
    void hasRequestedAccessibilityChanged();

private:
    void setNeedsAccessibility(bool needs);
    void pollTick(bool ignoreDismissal);
    void recheckAfterRequest();

    std::shared_ptr<AccessibilityTrust> m_trust;
    std::shared_ptr<Clock> m_clock;
    bool m_needsAccessibility = false;
    bool m_hasRequestedAccessibility = false;
    std::unique_ptr<ClockTimer> m_pollTimer;
    std::vector<std::unique_ptr<ClockTimer>> m_rechecks;
    std::optional<QDateTime> m_lastRequestAt;
};
