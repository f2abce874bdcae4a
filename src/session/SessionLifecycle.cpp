#include "session/SessionLifecycle.h"

#include "platform/Clock.h"
#include "session/CodexParents.h"
#include "session/ConversationRecords.h"
#include "session/SessionStore.h"

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;

SessionLifecycle::SessionLifecycle(std::shared_ptr<Clock> clock, SessionStore& store, TurnActivity& activity,
                                   StoppedSessions& stops, CompactionDisplay& compaction, SessionCardsView& cards,
                                   LifecycleHost& host, QObject* parent)
    : QObject(parent),
      m_clock(std::move(clock)),
      m_store(store),
      m_activity(activity),
      m_cards(cards),
      m_stops(stops),
      m_compaction(compaction),
      m_host(host)
{
}

SessionLifecycle::~SessionLifecycle() = default;

const QList<ConversationInfo>& SessionLifecycle::conversations() const
{
    return m_store.published();
}

void SessionLifecycle::syncPublished(qsizetype index)
{
    m_host.syncSessionNow(conversations().at(index));
}

void SessionLifecycle::setLastActiveConv(const std::optional<ConversationInfo>& conversation)
{
    m_lastActiveConv = conversation;
}

void SessionLifecycle::forgetLastActive(const QString& sessionId)
{
    if (m_lastActiveConv && m_lastActiveConv->sessionId == sessionId)
        m_lastActiveConv.reset();
}

void SessionLifecycle::updateLastActive(const ConversationInfo& record)
{
    if (m_lastActiveConv && m_lastActiveConv->sessionId == record.sessionId)
        m_lastActiveConv = record;
}

std::optional<QString> SessionLifecycle::codexParentSessionId(const ConversationInfo& c) const
{
    if (c.agentType != AgentType::codex)
        return std::nullopt;
    return CodexParents(m_codexMetas).namedParentOf(c);
}

void SessionLifecycle::publishSessionRecord(const ConversationInfo& record, const QString& reason)
{
    storeTranscriptRecord(firstIndexOfSession(conversations(), record.sessionId), record, reason);
    m_lastActiveConv = record;
}
