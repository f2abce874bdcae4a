/*
 * Holds each delayed card in two places under matching keys: a mark in the session's notes and a
 * timer in m_timers. The mark decides: a timer that fires without finding it sends nothing. Firing
 * and cancelling both clear the two records, and only firing emits the signal.
 */
#include "session/DeferredPermissionSyncs.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "session/SessionHelpers.h"
#include "session/SessionStore.h"
#include "session/TranscriptNames.h"

DeferredPermissionSyncs::DeferredPermissionSyncs(std::shared_ptr<Clock> clock, SessionStore& store, QObject* parent)
    : QObject(parent), m_clock(std::move(clock)), m_store(store)
{
}

DeferredPermissionSyncs::~DeferredPermissionSyncs() = default;

void DeferredPermissionSyncs::defer(const ConversationInfo& conversation, const PermissionInfo& card, double delaySecs)
{
    // The negated test also sends a NaN delay down this path. The queued call lets defer() return
    // before the signal goes out; no mark or timer is made, so cancel() has nothing to remove.
    if (!(delaySecs > 0)) {
        QMetaObject::invokeMethod(
            this, [this, conversation, card] { emit due(conversation, card, QStringLiteral("sync-now")); },
            Qt::QueuedConnection);
        return;
    }
    m_store.update(card.sessionId, [&](SessionNotes& notes) {
        notes.deferredSyncs.waiting.insert(card.dedupKey, m_clock->now());
    });
    debugLog(QStringLiteral("PERM-SYNC-DEFER sid=") + card.sessionId + QStringLiteral(" delay=") +
             decimalText(delaySecs));
    // Fractions of a millisecond are cut off: 1.5 s gives 1500 ms. Inserting under a key already
    // present replaces the earlier timer. cancel() builds its key from session id, colon and dedup
    // key, so permissionKey() must keep that same form.
    m_timers.insert(card.permissionKey(),
                    m_clock->startTimer(std::chrono::milliseconds(static_cast<qint64>(delaySecs * 1000)), false,
                                        [this, conversation, card] { fire(conversation, card); }));
}

void DeferredPermissionSyncs::fire(const ConversationInfo& conversation, const PermissionInfo& card)
{
    m_timers.remove(card.permissionKey());
    if (!m_store.notes(card.sessionId).deferredSyncs.waiting.contains(card.dedupKey))
        return;
    // The mark goes before the signal, so a slot that reads the notes no longer finds this card
    // waiting.
    m_store.update(card.sessionId,
                   [&](SessionNotes& notes) { notes.deferredSyncs.waiting.remove(card.dedupKey); });
    emit due(conversation, card, QStringLiteral("sync-deferred"));
}

void DeferredPermissionSyncs::cancel(const QString& sessionId, const QString& dedupKey, const QString& reason)
{
    // The timer is dropped even when no mark is left, but the trace line is written only for a
    // sync that was still waiting.
    m_timers.remove(sessionId + u':' + dedupKey);
    if (!m_store.notes(sessionId).deferredSyncs.waiting.contains(dedupKey))
        return;
    m_store.update(sessionId, [&](SessionNotes& notes) { notes.deferredSyncs.waiting.remove(dedupKey); });
    debugLog(QStringLiteral("PERM-SYNC-CANCEL sid=") + sessionId + QStringLiteral(" reason=") + reason);
}

void DeferredPermissionSyncs::cancel(const QList<PermissionInfo>& cards, const QString& reason)
{
    for (const PermissionInfo& card : cards)
        cancel(card.sessionId, card.dedupKey, reason);
}
