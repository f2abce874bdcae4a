/*
 * Holds a table of sessions keyed by full thread id, plus the time of the last accepted notice.
 * Each method locks the same non-recursive mutex for its whole body, so none may call another;
 * lookups and listings hand out copies that outlive the lock.
 */
#include "backend/CodexRemoteRegistry.h"

void CodexRemoteRegistry::file(const CodexRemoteSessionState& state)
{
    std::lock_guard guard(m_lock);
    m_sessions.insert(state.fullThreadId, state);
}

bool CodexRemoteRegistry::fileIfAbsent(const CodexRemoteSessionState& state)
{
    // One lock covers the check and the insert, so of two threads racing to file one id a single
    // one gets true.
    std::lock_guard guard(m_lock);
    if (m_sessions.contains(state.fullThreadId))
        return false;
    m_sessions.insert(state.fullThreadId, state);
    return true;
}

std::optional<CodexRemoteSessionState> CodexRemoteRegistry::find(const QString& id) const
{
    std::lock_guard guard(m_lock);
    if (const auto exact = m_sessions.constFind(id); exact != m_sessions.cend())
        return *exact;
    // Only an id that is itself short may stand for a session: a full id's short form could
    // name another thread that happens to share it.
    if (id.isEmpty() || id.contains(u'-'))
        return std::nullopt;
    for (const CodexRemoteSessionState& session : std::as_const(m_sessions)) {
        if (session.shortSessionId == id)
            return session;
    }
    return std::nullopt;
}

bool CodexRemoteRegistry::contains(const QString& fullThreadId) const
{
    std::lock_guard guard(m_lock);
    return m_sessions.contains(fullThreadId);
}

void CodexRemoteRegistry::remove(const QStringList& ids)
{
    std::lock_guard guard(m_lock);
    for (const QString& id : ids)
        m_sessions.remove(id);
}

QList<CodexRemoteSessionState> CodexRemoteRegistry::sessions() const
{
    std::lock_guard guard(m_lock);
    return m_sessions.values();
}

bool CodexRemoteRegistry::claimMissingNotice(const QDateTime& at, qint64 cooldownSecs)
{
    std::lock_guard guard(m_lock);
    // With a cooldown of 1800, a claim 1799 seconds after the last accepted one fails and one at
    // 1800 passes. A refused claim keeps the stored time, so retries don't lengthen the wait.
    if (m_missingNotifiedAt && m_missingNotifiedAt->secsTo(at) < cooldownSecs)
        return false;
    m_missingNotifiedAt = at;
    return true;
}
