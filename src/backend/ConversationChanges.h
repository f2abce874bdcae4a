#pragma once

#include "transcripts/ConversationInfo.h"

#include <QHash>
#include <QList>
#include <QString>

#include <mutex>

class ConversationEventEmitter;

/// Turns the differences between a refresh pass's conversations and the ones the pass before saw
/// into conversation events: a new last prompt, a new last answer, a finished turn, and a turn
/// cut off by a new prompt. One per process; it outlives every emitter, so a new pairing does not
/// announce old conversations again. Safe from any thread; passes never interleave.
class ConversationChangeDetector {
public:
    /// Compares each record with the one last seen for its session, emits what changed, then keeps
    /// it. Gemini sessions are passed over and never kept.
    void emitConversationChanges(const QList<ConversationReader::ConversationInfo>& conversations,
                                 ConversationEventEmitter& emitter);

private:
    std::mutex m_lock;
    QHash<QString, ConversationReader::ConversationInfo> m_previous;
};
