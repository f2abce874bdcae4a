/*
 * Keeps two separate maps by session id, one of statuses and one of capture times, and lets
 * neither step back in time: an entry gives way only to one as new or newer.
 */
#include "backend/LiveStatusLedger.h"

// The pointer leads into the map, so it holds only until the ledger next changes; copy what must
// outlast that.
const LiveStatusLedger::Record* LiveStatusLedger::last(const QString& sessionId) const
{
    const auto found = m_lastStatus.constFind(sessionId);
    return found == m_lastStatus.cend() ? nullptr : &*found;
}

void LiveStatusLedger::record(const QString& sessionId, const Record& record)
{
    const auto last = m_lastStatus.constFind(sessionId);
    // A later write that finished first keeps its record.
    if (last != m_lastStatus.cend() && last->time > record.time)
        return;
    m_lastStatus.insert(sessionId, record);
}

std::optional<QDateTime> LiveStatusLedger::recordCapture(const QString& sessionId, const QDateTime& stateTime)
{
    const auto stored = m_lastCaptureAt.constFind(sessionId);
    // Strictly older: with 10:00:05 stored, 10:00:03 is refused, while 10:00:05 passes again, so
    // the same capture can be retried.
    if (stored != m_lastCaptureAt.cend() && stateTime < *stored)
        return *stored;
    m_lastCaptureAt.insert(sessionId, stateTime);
    return std::nullopt;
}

QSet<QString> LiveStatusLedger::sessionIds() const
{
    QSet<QString> ids;
    for (auto it = m_lastStatus.cbegin(); it != m_lastStatus.cend(); ++it)
        ids.insert(it.key());
    for (auto it = m_lastCaptureAt.cbegin(); it != m_lastCaptureAt.cend(); ++it)
        ids.insert(it.key());
    return ids;
}

void LiveStatusLedger::forget(const QString& sessionId)
{
    m_lastStatus.remove(sessionId);
    m_lastCaptureAt.remove(sessionId);
}

void LiveStatusLedger::clear()
{
    m_lastStatus.clear();
    m_lastCaptureAt.clear();
}
