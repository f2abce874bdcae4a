#include "session/RefreshCoordinator.h"

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/SoftAssert.h"
#include "session/SessionInternal.h"

RefreshCoordinator::RefreshCoordinator(std::shared_ptr<Clock> clock, std::chrono::milliseconds throttle, Host host)
    : m_clock(std::move(clock)), m_throttle(throttle), m_host(std::move(host)), m_startedAt(m_clock->now())
{
}

RefreshCoordinator::~RefreshCoordinator() = default;

void RefreshCoordinator::request(bool force)
{
    VB_ASSERT_MAIN_THREAD(return);
    m_host.onRequest();
    const QDateTime now = m_clock->now();
    if (!force && m_lastRefresh && m_lastRefresh->msecsTo(now) < m_throttle.count()) {
        // One deferred pass covers every request of the burst.
        if (!m_pendingRefresh)
            m_pendingRefresh = m_clock->startTimer(m_throttle, false, [this] {
                m_pendingRefresh.reset();
                request(false);
            });
        return;
    }
    m_host.onPassDue(now);
    if (m_isRefreshing) {
        // The running pass may have read the disk before this request's news; one more pass
        // follows it, forced when any request it stands for was.
        m_refreshAfterPass = force || m_refreshAfterPass.value_or(false);
        return;
    }
    m_isRefreshing = true;
    m_lastRefresh = now;
    startPass();
}

void RefreshCoordinator::requestThrottled()
{
    const QDateTime now = m_clock->now();
    if (m_lastThrottledRefresh && SessionInternal::secondsBetween(*m_lastThrottledRefresh, now) <= double(m_throttle.count()) / 1000)
        return;
    m_lastThrottledRefresh = now;
    request(false);
}

void RefreshCoordinator::startPolling(std::chrono::milliseconds interval)
{
    if (!m_pollTimer)
        m_pollTimer = m_clock->startTimer(interval, true, [this] { request(false); });
}

void RefreshCoordinator::startPass()
{
    // With thousands of sessions on disk, the newest are shown long before the rest is read: the
    // first pass merges them, then goes on to read everything.
    m_host.gather(m_host.canListNewestFirst() && !std::exchange(m_listedNewestFirst, true));
}

void RefreshCoordinator::passGathered(const RefreshSnapshot& snapshot, bool newestFirst)
{
    if (!newestFirst) {
        applyResults(snapshot);
        if (reportFirstList(m_reportedCompleteList, "first complete list") && onFirstCompleteList)
            onFirstCompleteList();
        return;
    }
    m_mergingNewestList = true;
    m_host.merge(snapshot);
    m_mergingNewestList = false;
    reportFirstList(m_reportedNewestList, "newest sessions list");
    // Reading everything keeps cores busy for a while; what the main thread already has to do
    // (at start-up, building the island's windows) goes first.
    m_host.afterWaitingEvents([this] { startPass(); });
}

void RefreshCoordinator::applyResults(const RefreshSnapshot& snapshot)
{
    VB_ASSERT_MAIN_THREAD(return);
    m_isRefreshing = false;
    m_host.merge(snapshot);
    finishPass();
}

void RefreshCoordinator::finishPass()
{
    if (const auto again = std::exchange(m_refreshAfterPass, std::nullopt))
        request(*again);
}

bool RefreshCoordinator::reportFirstList(bool& reported, const char* what)
{
    if (std::exchange(reported, true))
        return false;
    Log::console(lcSession, "Refresh",
                 QStringLiteral("%1 ready: %2 sessions in %3 ms")
                     .arg(QLatin1String(what))
                     .arg(m_host.publishedCount())
                     .arg(m_startedAt.msecsTo(m_clock->now())));
    return true;
}

bool RefreshCoordinator::setHasCompletedInitialScan(bool done)
{
    return std::exchange(m_hasCompletedInitialScan, done) != done;
}
