#include "usage/UsageSnapshotCoordinator.h"

#include "usage/UsageDataProvider.h"

#include "platform/SoftAssert.h"

#include <QCoroFuture>
#include <QPromise>

UsageSnapshotCoordinator::UsageSnapshotCoordinator()
{
    resetForTesting();
}

UsageSnapshotCoordinator& UsageSnapshotCoordinator::shared()
{
    static UsageSnapshotCoordinator coordinator;
    return coordinator;
}

QCoro::Task<UsageSnapshotCoordinator::Usage> UsageSnapshotCoordinator::snapshot(bool includeGemini)
{
    VB_ASSERT_MAIN_THREAD(co_return Usage{});
    Usage usage;
    const QDateTime now = m_now();
    if (m_cached && double(m_cached->first.msecsTo(now)) / 1000.0 < m_ttl)
        usage = m_cached->second;
    else if (m_inFlight)
        usage = co_await *m_inFlight;
    else
        usage = co_await gatherOnce();
    if (!includeGemini)
        usage.remove(QStringLiteral("gemini"));
    co_return usage;
}

QCoro::Task<UsageSnapshotCoordinator::Usage> UsageSnapshotCoordinator::gatherOnce()
{
    // Joiners wait on the future; only this request stores the result.
    QPromise<Usage> promise;
    m_inFlight = promise.future();
    promise.start();
    Usage usage = co_await m_gather();
    m_cached = std::pair(m_now(), usage);
    m_inFlight.reset();
    promise.addResult(usage);
    promise.finish();
    co_return usage;
}

void UsageSnapshotCoordinator::setGatherForTesting(std::function<QCoro::Task<Usage>()> gather)
{
    m_gather = std::move(gather);
}

void UsageSnapshotCoordinator::setNowForTesting(std::function<QDateTime()> now)
{
    m_now = std::move(now);
}

void UsageSnapshotCoordinator::resetForTesting()
{
    m_cached.reset();
    m_inFlight.reset();
    m_gather = [] { return UsageDataProvider::gatherAllUsage(); };
    m_now = [] { return QDateTime::currentDateTimeUtc(); };
}
