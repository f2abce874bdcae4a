#include "backend/ConversationChanges.h"

#include "backend/ConversationEventEmitter.h"

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;

namespace {

const QString kAssistantBlockId = QStringLiteral("assistant-main");

/// A non-empty message that the previous record did not have: texts that differ only in their
/// Unicode composition are the same message.
std::optional<QString> newMessage(const std::optional<QString>& current, const ConversationInfo* previous,
                                  std::optional<QString> ConversationInfo::*field)
{
    if (!current || current->isEmpty())
        return std::nullopt;
    if (previous && previous->*field
        && (previous->*field)->normalized(QString::NormalizationForm_C) == current->normalized(QString::NormalizationForm_C))
        return std::nullopt;
    return current;
}

/// Only a turn under way can be cut off: a prompt after a finished one starts the next.
bool isWorking(const ConversationInfo& record)
{
    return record.state != SessionState::completed && record.state != SessionState::idle;
}

/// The record's turn is not the one the previous pass saw: a new prompt, or the same words sent
/// again later. A turn that starts and ends between two passes is only seen this way.
bool isLaterTurn(const ConversationInfo& record, const ConversationInfo& previous, bool newPrompt)
{
    return newPrompt
           || (record.lastUserMessageTime && previous.lastUserMessageTime
               && *record.lastUserMessageTime > *previous.lastUserMessageTime);
}

}  // namespace

void ConversationChangeDetector::emitConversationChanges(const QList<ConversationInfo>& conversations,
                                                         ConversationEventEmitter& emitter)
{
    std::lock_guard guard(m_lock);
    for (const ConversationInfo& record : conversations) {
        if (record.agentType == AgentType::gemini)
            continue;
        const auto stored = m_previous.constFind(record.sessionId);
        const ConversationInfo* previous = stored == m_previous.cend() ? nullptr : &*stored;
        const QString& sid = record.sessionId;
        const auto prompt = newMessage(record.lastUserMessage, previous, &ConversationInfo::lastUserMessage);
        if (prompt)
            emitter.emitUserMessage(sid, 0, *prompt);
        if (const auto answer =
                newMessage(record.lastAssistantMessage, previous, &ConversationInfo::lastAssistantMessage))
            emitter.emitTextComplete(sid, 0, kAssistantBlockId, *answer);
        // A transcript read before its first prompt has had no turn to finish or cut off.
        const bool conversed = record.lastUserMessage || record.lastAssistantMessage;
        if (conversed && record.state == SessionState::completed
            && (!previous || previous->state != SessionState::completed
                || isLaterTurn(record, *previous, prompt.has_value())))
            emitter.emitTurnComplete(sid, record);
        if (previous && isWorking(*previous) && !previous->lastEntryIsUser && record.lastEntryIsUser
            && record.lastMsgType != QLatin1String("done"))
            emitter.emitTurnAborted(sid, 0);
        m_previous.insert(sid, record);
    }
}
