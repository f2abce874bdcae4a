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

const std::optional<ConversationReader::ConversationInfo>& IslandViewModel::lastActiveConv() const
{
    return m_lifecycle->lastActiveConv();
}

ConversationReader::CodexSessionMeta IslandViewModel::codexSessionMeta(const QString& sessionFile) const
{
    return m_lifecycle->codexSessionMeta(sessionFile);
}

std::optional<QString> IslandViewModel::codexParentSessionId(const ConversationReader::ConversationInfo& c) const
{
    return m_lifecycle->codexParentSessionId(c);
}

bool IslandViewModel::claudeFromJSONL(const QString& sessionId, const QString& path, const ClaudeTranscriptRead& read)
{
    return m_lifecycle->claudeFromJSONL(sessionId, path, read);
}

bool IslandViewModel::codexCompletedFromJSONL(const QString& sessionId, const QString& path,
                                              const CodexRolloutRead& read)
{
    return m_lifecycle->codexCompletedFromJSONL(sessionId, path, read);
}

bool IslandViewModel::codexActiveFromJSONL(const QString& sessionId, const QString& path, const CodexRolloutRead& read)
{
    return m_lifecycle->codexActiveFromJSONL(sessionId, path, read);
}

bool IslandViewModel::applySessionFileParse(const TranscriptFileFacts& file, const CodexRolloutRead* codex,
                                            bool endsInterrupted)
{
    return m_lifecycle->applySessionFileParse(file, codex, endsInterrupted);
}

void IslandViewModel::markSessionsDone(const QJsonObject& payload)
{
    m_lifecycle->markSessionsDone(payload);
}

void IslandViewModel::markSessionsActive(const QJsonObject& payload, std::function<void(bool)> then)
{
    m_lifecycle->markSessionsActive(payload, std::move(then));
}
