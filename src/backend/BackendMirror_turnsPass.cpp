/*
 * Uploads the turns of conversations one after another, smallest transcript first. The periodic
 * entry point first asks whether a pass is due, then drops conversations that have been quiet too
 * long and hands the rest to the same loop.
 */
#include "backend/BackendMirrorPrivate.h"

#include <QPointer>

using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;

namespace {

constexpr qint64 kTurnsPassIntervalMs = 15'000;
// Counted in seconds, unlike the interval above, because it feeds addSecs.
constexpr qint64 kRecentActivitySeconds = 600;

}  // namespace

QCoro::Task<> BackendMirror::syncTurnsForConversations(QList<ConversationInfo> conversations, bool retry,
                                                          int maxTurns, bool useStoredTurnLimit)
{
    // Small transcripts first: a large one being read never holds up the rest.
    sortConversationsByFileSize(conversations);
    const QPointer<BackendMirror> alive(this);
    for (const ConversationInfo& conversation : std::as_const(conversations)) {
        const QList<ConversationInfo> one{conversation};
        // Awaited before the next one starts, so transcripts are never synced side by side here.
        co_await syncConversationTurns(one, retry, maxTurns, useStoredTurnLimit);
        if (!alive)
            co_return;
    }
}

QCoro::Task<> BackendMirror::syncRecentTurnsIfDue(QList<ConversationInfo> conversations)
{
    const QDateTime current = now();
    if (!isTurnsUploadDue(current))
        co_return;
    const QDateTime cutOff = current.addSecs(-kRecentActivitySeconds);
    // The comparison is strict: an idle conversation whose last message is exactly 600 seconds old
    // is dropped, one at 599 stays.
    conversations.removeIf([&](const ConversationInfo& c) { return !isConversationRecentSince(c, cutOff); });
    if (!conversations.isEmpty())
        co_await syncTurnsForConversations(conversations, false, 0, true);
}

bool BackendMirror::isTurnsUploadDue(const QDateTime& now)
{
    return d->m_turns.claimPass(now, kTurnsPassIntervalMs);
}

void BackendMirror::forceNextTurnsUpload()
{
    d->m_turns.resetPass();
}

bool BackendMirror::isConversationRecentSince(const ConversationInfo& conversation, const QDateTime& cutOff)
{
    switch (conversation.state) {
    case SessionState::idle:
        // The user's last message decides when known, so a recently touched file alone does not
        // make an idle conversation recent.
        return conversation.lastUserMessageTime.value_or(conversation.lastModified) > cutOff;
    case SessionState::completed:
        return conversation.completedAt.value_or(conversation.lastModified) > cutOff;
    default:
        // Any other state counts as recent whatever its times say.
        return true;
    }
}
