#include "usage/UsageSnapshotCoordinator.h"

#include "usage/UsageDataProvider.h"

#include "platform/Clock.h"
#include "platform/SoftAssert.h"

#include <QCoroFuture>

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
    if (!m_heldUntil.isFinished()) {
        const QFuture<void> released = m_heldUntil;
        co_await released;
    }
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

UsageSnapshotCoordinator::Hold::Hold(Clock& clock, std::chrono::milliseconds ceiling)
{
    m_released.start();
    m_ceiling = clock.startTimer(ceiling, false, [this] { m_released.finish(); });
}

UsageSnapshotCoordinator::Hold::~Hold()
{
    m_ceiling.reset();
    m_released.finish();
}

std::unique_ptr<UsageSnapshotCoordinator::Hold> UsageSnapshotCoordinator::holdGatherings(
    Clock& clock, std::chrono::milliseconds ceiling)
{
    std::unique_ptr<Hold> hold(new Hold(clock, ceiling));
    m_heldUntil = hold->m_released.future();
    return hold;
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
    m_heldUntil = {};
    m_gather = [] { return UsageDataProvider::gatherAllUsage(); };
    m_now = [] { return QDateTime::currentDateTimeUtc(); };
}
