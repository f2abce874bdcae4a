#include "backend/AccountLink.h"

std::optional<QString> AccountLink::userId() const
{
    std::lock_guard guard(m_lock);
    return m_userId;
}

bool AccountLink::adopt(const QString& userId)
{
    std::lock_guard guard(m_lock);
    const bool changed = m_userId != userId;
    m_userId = userId;
    return changed;
}

void AccountLink::clear()
{
    std::lock_guard guard(m_lock);
    m_userId.reset();
}

bool AccountLink::isHeartbeatDue(const QDateTime& now, std::chrono::milliseconds interval) const
{
    return !m_lastHeartbeat || m_lastHeartbeat->msecsTo(now) >= interval.count();
}
