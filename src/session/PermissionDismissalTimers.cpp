#include "session/PermissionDismissalTimers.h"

#include "session/KeyedTimers.h"
#include "session/SessionStore.h"

namespace {

constexpr double kKeyLingerSecs = 3.0;
constexpr double kResyncSecs = 1.0;

}  // namespace

PermissionDismissalTimers::PermissionDismissalTimers(std::shared_ptr<Clock> clock, SessionStore& store,
                                                     QObject* parent)
    : QObject(parent), m_clock(std::move(clock)), m_store(store)
{
}

PermissionDismissalTimers::~PermissionDismissalTimers() = default;

void PermissionDismissalTimers::lingerDismissedKey(const QString& sessionId, const QString& dedupKey)
{
    startKeyedTimer(*m_clock, m_timers, sessionId + u':' + dedupKey, kKeyLingerSecs,
                    [this, sessionId, dedupKey] { forgetKey(sessionId, dedupKey); });
}

void PermissionDismissalTimers::lingerSettledKey(const QString& sessionId, const QString& dedupKey)
{
    afterLinger([this, sessionId, dedupKey] { forgetKey(sessionId, dedupKey); });
}

void PermissionDismissalTimers::lingerSessionKeys(const QString& sessionId)
{
    afterLinger([this, sessionId] { m_store.reset(sessionId, &PermissionRequestNotes::permissionRequestKeys); });
}

void PermissionDismissalTimers::resyncSoon(const QString& sessionId)
{
    startKeyedTimer(*m_clock, m_timers, QStringLiteral("sync:") + sessionId, kResyncSecs,
                    [this, sessionId] { emit resyncDue(sessionId); });
}

void PermissionDismissalTimers::afterLinger(std::function<void()> work)
{
    startKeyedTimer(*m_clock, m_timers, QStringLiteral("linger:") + QString::number(++m_lingerSequence),
                    kKeyLingerSecs, std::move(work));
}

void PermissionDismissalTimers::forgetKey(const QString& sessionId, const QString& dedupKey)
{
    m_store.update(sessionId, [&](SessionNotes& notes) { notes.requests.permissionRequestKeys.remove(dedupKey); });
}
