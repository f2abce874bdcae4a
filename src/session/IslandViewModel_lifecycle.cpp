#include "session/IslandViewModel.h"

#include "session/KeyedTimers.h"
#include "session/SessionLifecycle.h"

void IslandViewModel::rememberStoppedSession(const QString& sessionId, const QDateTime& at)
{
    m_lifecycle->rememberStoppedSession(sessionId, at);
}

void IslandViewModel::forgetStoppedSession(const QString& sessionId)
{
    m_lifecycle->forgetStoppedSession(sessionId);
}

void IslandViewModel::saveStoppedSessions()
{
    m_lifecycle->saveStoppedSessions();
}

void IslandViewModel::updateCompactionState(const QJsonObject& payload, const QString& event)
{
    m_lifecycle->updateCompactionState(payload, event);
}

void IslandViewModel::endCompactionOnActivity(const QJsonObject& payload, bool force)
{
    m_lifecycle->endCompactionOnActivity(payload, force);
}

void IslandViewModel::syncPublished(qsizetype index)
{
    m_lifecycle->syncPublished(index);
}

void IslandViewModel::startKeyedTimer(QHash<QString, std::shared_ptr<ClockTimer>>& timers, const QString& key,
                                      double delaySecs, std::function<void()> work)
{
    ::startKeyedTimer(*m_clock, timers, key, delaySecs, std::move(work));
}
