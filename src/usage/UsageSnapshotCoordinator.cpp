/*
 * Serves usage snapshots from a cache, from a gathering already running, or from a new one, in
 * that order. A request first waits out the current hold, and gatherOnce publishes its future
 * before it waits so that later requests join it.
 */
#include "usage/UsageSnapshotCoordinator.h"

#include "platform/Clock.h"
#include "platform/SoftAssert.h"

#include <QCoroFuture>
#include <QPointer>

UsageSnapshotCoordinator::UsageSnapshotCoordinator(Gather gather, std::shared_ptr<Clock> clock, QObject* parent)
    : QObject(parent), m_gather(std::move(gather)), m_clock(std::move(clock))
{
    VB_ASSERT(m_gather && m_clock, return);
}

UsageSnapshotCoordinator::~UsageSnapshotCoordinator() = default;

// A gathering may outlast the coordinator that started it: past each wait, only a coordinator
// still there is touched.
QCoro::Task<UsageSnapshotCoordinator::Usage> UsageSnapshotCoordinator::snapshot(bool includeGemini)
{
    VB_ASSERT_MAIN_THREAD(co_return Usage{});
    const QPointer<UsageSnapshotCoordinator> self(this);
    if (!m_heldUntil.isFinished()) {
        // The copy keeps this request tied to the hold it met; a newer hold replaces the member
        // but does not prolong this wait.
        const QFuture<void> released = m_heldUntil;
        co_await released;
        if (!self)
            co_return Usage{};
    }
    Usage usage;
    // An age of 14,999 ms still reuses the snapshot, 15,000 ms does not.
    if (m_cached && m_cached->first.msecsTo(m_clock->now()) < std::chrono::milliseconds(snapshotLifetime).count()) {
        usage = m_cached->second;
    } else if (m_inFlight) {
        const QFuture<Usage> inFlight = *m_inFlight;
        usage = co_await inFlight;
    } else {
        usage = co_await gatherOnce();
    }
    if (!includeGemini)
        usage.remove(QStringLiteral("gemini"));
    co_return usage;
}

QCoro::Task<UsageSnapshotCoordinator::Usage> UsageSnapshotCoordinator::gatherOnce()
{
    // Joiners wait on the future; only this request stores the result.
    QPromise<Usage> promise;
    // Must be set before the wait below, or a request arriving meanwhile would start a second
    // gathering.
    m_inFlight = promise.future();
    promise.start();
    const QPointer<UsageSnapshotCoordinator> self(this);
    Usage usage = co_await m_gather();
    if (self) {
        m_cached = std::pair(m_clock->now(), usage);
        m_inFlight.reset();
    }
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
    // The timer's callback uses this object, so the timer goes first. Finishing again after the
    // ceiling has passed does nothing.
    m_ceiling.reset();
    m_released.finish();
}

std::unique_ptr<UsageSnapshotCoordinator::Hold> UsageSnapshotCoordinator::holdGatherings(
    std::chrono::milliseconds ceiling)
{
    // The constructor is private and open to this class as a friend, which std::make_unique is
    // not.
    std::unique_ptr<Hold> hold(new Hold(*m_clock, ceiling));
    m_heldUntil = hold->m_released.future();
    return hold;
}
