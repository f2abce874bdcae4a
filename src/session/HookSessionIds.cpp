/*
 * Answers which session a hook names and whether it is Codex by asking the published list and the
 * cards at the moment of each call, keeping no copy of either.
 */
#include "session/HookSessionIds.h"

#include "session/ConversationRecords.h"
#include "session/HookEvent.h"
#include "session/HookPayloads.h"
#include "session/PendingPermissionCards.h"
#include "session/SessionStore.h"
#include "session/TranscriptNames.h"

#include <algorithm>

HookSessionIds::HookSessionIds(const SessionStore& store, const PendingPermissionCards& cards)
    : m_store(store), m_cards(cards)
{
}

QString HookSessionIds::resolve(const QJsonObject& payload) const
{
    return HookEvent::resolveSessionId(payload, [this](const QString& compact) { return isKnownCodexSession(compact); });
}

bool HookSessionIds::isKnownCodexSession(const QString& compactId) const
{
    // Both the agent kind and the id must match, so another agent's session under the same id does
    // not count.
    const auto isCodexWithId = [&](const auto& item) {
        return item.agentType == AgentType::codex && item.sessionId == compactId;
    };
    return std::any_of(m_store.published().begin(), m_store.published().end(), isCodexWithId) ||
           std::any_of(m_cards.rows().begin(), m_cards.rows().end(), isCodexWithId);
}

bool HookSessionIds::isCodex(const QString& sessionId, const QJsonObject& payload) const
{
    // The checks run from the payload to the list and then the cards, and the first hit decides; a
    // payload with neither field can still be Codex through its record or card.
    if (HookPayloads::stringValue(payload, QStringLiteral("agent_type")).toLower().contains(QLatin1String("codex")))
        return true;
    if (HookPayloads::sessionIdFromRolloutPath(HookPayloads::stringValue(payload, QStringLiteral("transcript_path"))))
        return true;
    if (const auto conversation = firstRecordOfSession(m_store.published(), sessionId);
        conversation && conversation->agentType == AgentType::codex)
        return true;
    return std::any_of(m_cards.rows().begin(), m_cards.rows().end(), [&](const PermissionInfo& card) {
        return card.sessionId == sessionId && card.agentType == AgentType::codex;
    });
}
