#include "session/IslandViewModel.h"

#include "session/KeyedTimers.h"
#include "session/PendingPermissions.h"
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

bool IslandViewModel::markSessionInterrupted(const QString& sessionId, const std::optional<QString>& cwd)
{
    return m_lifecycle->markSessionInterrupted(sessionId, cwd);
}

bool IslandViewModel::codexCancelledFromJSONL(const QString& sessionId, const QString& path,
                                              const ConversationReader::CodexTranscriptState& parsed, bool force,
                                              const std::optional<QDateTime>& modified)
{
    return m_lifecycle->codexCancelledFromJSONL(sessionId, path, parsed, force, modified);
}

void IslandViewModel::forgetDoneCardMarks(const QString& sessionId)
{
    m_lifecycle->forgetDoneCardMarks(sessionId);
}

void IslandViewModel::withdrawSessionPermissions(const QString& sessionId, const QString& reason)
{
    const QList<PermissionInfo> cards = filterPermissionsBySession(pendingPermissions(), sessionId);
    if (!cards.isEmpty()) {
        cancelDeferredPermissionSyncs(cards, reason);
        for (const PermissionInfo& card : cards)
            recordResolvedPermission(card.sessionId, card.dedupKey, m_clock->now());
        removeSessionPermissions(sessionId);
        consumePendingPermission(cards, QStringLiteral("pending"));
    }
    clearSessionPermissionState(sessionId);
}

void IslandViewModel::resolveClearedSessionReplacements()
{
    m_lifecycle->resolveClearedSessionReplacements();
}

void IslandViewModel::refreshParentSubAgents(const QJsonObject& payload)
{
    m_lifecycle->refreshParentSubAgents(payload);
}
