/*
 * Runs the monitor's timing: when to tick, when to start a batch and what to do with its result. A
 * tick with checks starts a batch on the serial queue, and applyBatch() takes the result on the
 * main thread and picks the next delay. m_isChecking keeps batches from overlapping in the
 * monitor's state, while m_batch tells a current result from an abandoned one. With no checks left
 * the monitor stops until it is scheduled again.
 */
#include "session/PermissionExecutionMonitor.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/SerialQueue.h"
#include "session/SessionStore.h"

#include <QPointer>

namespace {

constexpr double kIdleRetrySecs = 2.0;
constexpr double kNoTerminalRetrySecs = 4.0;

// Fractions of a millisecond are cut off, not rounded: 2.0 gives 2000 ms and 1.2345 gives 1234 ms.
std::chrono::milliseconds toMillis(double seconds)
{
    return std::chrono::milliseconds(static_cast<qint64>(seconds * 1000));
}

}  // namespace

PermissionExecutionMonitor::PermissionExecutionMonitor(std::shared_ptr<Clock> clock, SessionStore& store,
                                                       QObject* parent)
    : QObject(parent), m_clock(std::move(clock)), m_store(store)
{
}

PermissionExecutionMonitor::~PermissionExecutionMonitor() = default;

void PermissionExecutionMonitor::schedule(double delaySecs)
{
    m_tick = m_clock->startTimer(toMillis(delaySecs), false, [this] { tick(); });
}

void PermissionExecutionMonitor::ensureScheduled(double delaySecs)
{
    if (!m_isChecking && !isArmed())
        schedule(delaySecs);
}

bool PermissionExecutionMonitor::isArmed() const
{
    return m_tick && m_tick->isActive();
}

void PermissionExecutionMonitor::stop()
{
    m_tick.reset();
    m_watchdog.reset();
    m_store.sweep([](const QString&, SessionNotes& notes) { notes.executionTty.reset(); });
    m_isChecking = false;
}

void PermissionExecutionMonitor::tick()
{
    if (onTick)
        onTick();
    // Called without a null test, unlike onTick, so pendingChecks must be set before the first
    // tick.
    const QList<PermissionExecutionCheck> checks = pendingChecks();
    if (checks.isEmpty()) {
        stop();
        return;
    }
    if (m_isChecking || !m_terminals)
        return;
    startBatch(checks);
}

void PermissionExecutionMonitor::startBatch(const QList<PermissionExecutionCheck>& checks)
{
    m_isChecking = true;
    // Drops a tick still armed; the batch's outcome decides when to look next.
    m_tick.reset();
    const quint64 batch = ++m_batch;
    // A batch whose terminal probes hang must not keep the monitor in "checking" for good.
    m_watchdog = m_clock->startTimer(batchTimeout, false, [this, batch] {
        if (!m_isChecking || batch != m_batch)
            return;
        debugLog(QStringLiteral("PERM-EXEC-BATCH-TIMEOUT batch=") + QString::number(batch));
        // Raising the number here disowns the batch that timed out, so its late result cannot
        // clear the state of a newer one.
        ++m_batch;
        m_isChecking = false;
        schedule(kIdleRetrySecs);
    });
    if (!m_queue)
        m_queue = std::make_unique<SerialQueue>(QStringLiteral("vestibrook.permission-execution"));
    m_queue->async([self = QPointer(this), terminals = m_terminals, checks, batch] {
        PermissionExecutionBatch result = PermissionExecution::runBatch(checks, *terminals);
        MainQueue::post([self, batch, result = std::move(result)] {
            if (self)
                self->applyBatch(batch, result);
        });
    });
}

void PermissionExecutionMonitor::applyBatch(quint64 batch, const PermissionExecutionBatch& result)
{
    if (batch != m_batch)
        return;  // given up on by the watchdog
    m_watchdog.reset();
    m_isChecking = false;
    for (auto it = result.ttyCache.cbegin(); it != result.ttyCache.cend(); ++it)
        m_store.set(it.key(), &SessionNotes::executionTty, it.value());
    if (result.resolved.isEmpty()) {
        retryWhileCommandsPending(kNoTerminalRetrySecs);
        return;
    }
    // Terminals are known but nothing has started, so the next look comes after 2 seconds rather
    // than the 4 used when no terminal was found.
    if (!result.started) {
        schedule(kIdleRetrySecs);
        return;
    }
    if (!onCommandStarted(*result.started))
        retryWhileCommandsPending(kIdleRetrySecs);
}

void PermissionExecutionMonitor::retryWhileCommandsPending(double delaySecs)
{
    // Asks for the checks anew, since cards may have been answered while the batch ran.
    if (pendingChecks().isEmpty())
        stop();
    else
        schedule(delaySecs);
}
