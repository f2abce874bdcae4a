#include "session/IslandViewModel.h"

#include "platform/Clock.h"
#include "platform/SoftAssert.h"

void IslandViewModel::refresh(bool force)
{
    VB_ASSERT_MAIN_THREAD(return);
    refreshAccessibilityGate(false);
    const QDateTime now = m_clock->now();
    if (!force && m_lastRefresh && m_lastRefresh->msecsTo(now) < std::chrono::milliseconds(refreshThrottle).count()) {
        // One deferred pass covers every request of the burst.
        if (!m_pendingRefresh)
            m_pendingRefresh = m_clock->startTimer(refreshThrottle, false, [this] {
                m_pendingRefresh.reset();
                refresh(false);
            });
        return;
    }
    if (m_isRefreshing)
        return;
    m_isRefreshing = true;
    m_lastRefresh = now;
    startRefreshPass();
}

void IslandViewModel::startRefreshPass()
{
    // later: gather the sessions off the main thread and merge them on it; until then a pass
    // ends as soon as it starts.
    m_isRefreshing = false;
}
