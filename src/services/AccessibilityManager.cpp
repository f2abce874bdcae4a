/*
 * Keeps a cached answer to whether the permission is missing and updates it from three sources:
 * direct refreshes, a repeating poll, and a series of one-shot checks after a request. All of them
 * go through refreshAccessibilityState, which also clears the stored request flag and calls
 * onGranted once trust appears. The request flag and the banner's dismissal are kept in the
 * standard defaults, while the throttle time lives only in memory.
 */
#include "services/AccessibilityManager.h"

#include "platform/AccessibilityTrust.h"
#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "platform/SoftAssert.h"

#include <QUrl>

namespace {

const QString kRequested = QStringLiteral("accessibilityPermissionRequested");
const QString kBannerDismissed = QStringLiteral("accessibilityBannerDismissed");

}  // namespace

const QString AccessibilityManager::settingsPage =
    QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");

// Only the request flag is restored; m_needsAccessibility stays false until the first refresh.
AccessibilityManager::AccessibilityManager(std::shared_ptr<AccessibilityTrust> trust, std::shared_ptr<Clock> clock,
                                           QObject* parent)
    : QObject(parent),
      m_trust(std::move(trust)),
      m_clock(std::move(clock)),
      m_hasRequestedAccessibility(Defaults::standard()->boolValue(kRequested))
{
}

// Destroying the timers cancels every poll tick and re-check still pending.
AccessibilityManager::~AccessibilityManager() = default;

void AccessibilityManager::refreshAccessibilityState(bool ignoreDismissal)
{
    VB_ASSERT_MAIN_THREAD(return);
    if (!ignoreDismissal && Defaults::standard()->boolValue(kBannerDismissed)) {
        setNeedsAccessibility(false);
        return;
    }
    // Taken before the setter overwrites it: onGranted runs only if an earlier pass had recorded a
    // need, so an app that is already trusted at its first refresh does not trigger it.
    const bool neededBefore = m_needsAccessibility;
    const bool trusted = m_trust->isProcessTrusted();
    setNeedsAccessibility(!trusted);
    if (!trusted)
        return;
    setHasRequestedAccessibility(false);
    if (neededBefore && onGranted)
        onGranted();
}

// Told only when it changes: every refresh pass asks again, and each telling redraws the lists.
void AccessibilityManager::setNeedsAccessibility(bool needs)
{
    if (m_needsAccessibility == needs)
        return;
    m_needsAccessibility = needs;
    emit needsAccessibilityChanged();
}

void AccessibilityManager::setHasRequestedAccessibility(bool requested)
{
    if (m_hasRequestedAccessibility == requested)
        return;
    m_hasRequestedAccessibility = requested;
    Defaults::standard()->set(kRequested, requested);
    emit hasRequestedAccessibilityChanged();
}

void AccessibilityManager::startAccessibilityPolling(bool ignoreDismissal)
{
    // A running poll keeps the ignoreDismissal value it was started with.
    if (m_pollTimer)
        return;
    // Checking at once avoids a timer when nothing is needed, and spares the caller the wait for
    // the first tick.
    refreshAccessibilityState(ignoreDismissal);
    if (!m_needsAccessibility)
        return;
    m_pollTimer = m_clock->startTimer(pollInterval, true, [this, ignoreDismissal] { pollTick(ignoreDismissal); });
}

void AccessibilityManager::pollTick(bool ignoreDismissal)
{
    refreshAccessibilityState(ignoreDismissal);
    if (!m_needsAccessibility)
        m_pollTimer.reset();
}

void AccessibilityManager::requestAccessibility()
{
    VB_ASSERT_MAIN_THREAD(return);
    setHasRequestedAccessibility(true);
    const QDateTime now = m_clock->now();
    // With a request at 0 s, one at 3 s stops here (3000 < 5000) and one at 5 s goes through. A
    // stopped request does not move m_lastRequestAt, so repeated clicks cannot extend the wait.
    if (m_lastRequestAt && m_lastRequestAt->msecsTo(now) < promptThrottle.count())
        return;
    m_lastRequestAt = now;
    (void)m_trust->isProcessTrustedWithPrompt();
    const QUrl page(settingsPage, QUrl::StrictMode);
    if (page.isValid())
        m_trust->openSettingsPage(page);

    // Drops finished timers so the list does not grow with each request; those still pending from
    // an earlier request stay.
    std::erase_if(m_rechecks, [](const auto& timer) { return !timer->isActive(); });
    for (int second = 1; second <= recheckCount; ++second)
        m_rechecks.push_back(m_clock->startTimer(std::chrono::seconds(second), false, [this] { recheckAfterRequest(); }));
}

void AccessibilityManager::recheckAfterRequest()
{
    // Passing true looks past a dismissed banner, since the user has just asked for the
    // permission. If it is still missing, the poll takes over and goes on after the last re-check.
    refreshAccessibilityState(true);
    if (m_needsAccessibility)
        startAccessibilityPolling(true);
}

void AccessibilityManager::dismissBanner()
{
    Defaults::standard()->set(kBannerDismissed, true);
    setNeedsAccessibility(false);
    m_pollTimer.reset();
}
