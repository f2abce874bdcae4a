/*
 * Delays the dropping of request keys and the resync signal, with all the timers in one map. The
 * map key decides what a repeated call does: a key already in use starts its wait over, while a
 * new one runs beside the others. The callbacks reach the requests through a reference, so that
 * object must outlive the timers.
 */
#include "session/PermissionDismissalTimers.h"

#include "session/KeyedTimers.h"
#include "session/PermissionRequests.h"

namespace {

constexpr double kKeyLingerSecs = 3.0;
constexpr double kResyncSecs = 1.0;

}  // namespace

PermissionDismissalTimers::PermissionDismissalTimers(std::shared_ptr<Clock> clock, PermissionRequests& requests,
                                                     QObject* parent)
    : QObject(parent), m_clock(std::move(clock)), m_requests(requests)
{
}

PermissionDismissalTimers::~PermissionDismissalTimers() = default;

void PermissionDismissalTimers::lingerDismissedKey(const QString& sessionId, const QString& dedupKey)
{
    startKeyedTimer(*m_clock, m_timers, sessionId + u':' + dedupKey, kKeyLingerSecs,
                    [this, sessionId, dedupKey] { m_requests.dropKey(sessionId, dedupKey); });
}

void PermissionDismissalTimers::lingerSettledKey(const QString& sessionId, const QString& dedupKey)
{
    afterLinger([this, sessionId, dedupKey] { m_requests.dropKey(sessionId, dedupKey); });
}

void PermissionDismissalTimers::lingerSessionKeys(const QString& sessionId)
{
    afterLinger([this, sessionId] { m_requests.clearKeys(sessionId); });
}

void PermissionDismissalTimers::resyncSoon(const QString& sessionId)
{
    // The prefix keeps a session's resync apart from the lingers in the same map, so neither
    // replaces the other.
    startKeyedTimer(*m_clock, m_timers, QStringLiteral("sync:") + sessionId, kResyncSecs,
                    [this, sessionId] { emit resyncDue(sessionId); });
}

void PermissionDismissalTimers::afterLinger(std::function<void()> work)
{
    // The counter gives every call a new map key, first linger:1, then linger:2, so a second call
    // leaves the first timer running.
    startKeyedTimer(*m_clock, m_timers, QStringLiteral("linger:") + QString::number(++m_lingerSequence),
                    kKeyLingerSecs, std::move(work));
}
