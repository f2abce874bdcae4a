/*
 * Keeps a map from card keys to the request ids of hooks waiting for an answer, and takes ids out
 * again as answers, departures and vanished cards come in. For a request the order is: takesUp
 * judges the event name, settle runs after the model handled the event and either files the id or
 * ends the request, and deliver, abandon or releaseOrphans later removes it. Whether a hook is
 * still there is asked of the EventWatcher; an id in the map alone does not prove it.
 */
#include "session/PermissionHookLink.h"

#include "agents/EventWatcher.h"
#include "platform/DebugTrace.h"
#include "session/HookPayloads.h"
#include "session/HookSessionIds.h"
#include "session/HookRequestKeys.h"
#include "session/PendingPermissionCards.h"
#include "session/PermissionBoard.h"
#include "session/PermissionDismissals.h"
#include "shared/PermissionDedup.h"

PermissionHookLink::PermissionHookLink(PermissionBoard& board, EventWatcher& watcher, QObject* parent)
    : QObject(parent), m_board(board), m_watcher(watcher)
{
    // Cards can leave the board by routes that do not pass through this class, so the map is
    // compared with the board whenever the pending cards change.
    connect(&m_board, &PermissionBoard::pendingPermissionsChanged, this, &PermissionHookLink::releaseOrphans);
}

bool PermissionHookLink::takesUp(const QString& event)
{
    return HookPayloads::isPermissionRequestEventName(event);
}

// The result points into the board's own rows, so it holds only until that list changes; settle
// uses it within one call and stores the card's key instead.
const PermissionInfo* PermissionHookLink::cardFor(const QString& event, const QJsonObject& payload) const
{
    const QString sessionId = m_board.hookSessionIds().resolve(payload);
    if (sessionId.isEmpty())
        return nullptr;
    // Only the card of this very request: an answer meant for another command must never
    // reach this hook.
    const QString key = HookRequestKeys::permissionKey(event, payload);
    const HookRequestKeys::ToolAndDescription asked = HookRequestKeys::permissionToolAndDescription(event, payload);
    const QList<PermissionInfo>& cards = m_board.cards().rows();
    const auto byKey = std::find_if(cards.begin(), cards.end(), [&](const PermissionInfo& card) {
        return card.sessionId == sessionId && card.dedupKey == key;
    });
    if (byKey != cards.end())
        return &*byKey;
    // Second choice when no key matches: same session, same tool and exactly the same description.
    const auto byText = std::find_if(cards.begin(), cards.end(), [&](const PermissionInfo& card) {
        return card.sessionId == sessionId && card.tool == asked.tool && card.description == asked.description;
    });
    return byText != cards.end() ? &*byText : nullptr;
}

void PermissionHookLink::settle(const QString& event, const QJsonObject& payload)
{
    const QString requestId = PermissionDedup::hookRequestId(payload);
    if (requestId.isEmpty() || !takesUp(event))
        return;
    // A question's hook is let through by the model's own answer file.
    if (HookPayloads::isAskUserQuestionPayload(payload))
        return;
    const PermissionInfo* card = cardFor(event, payload);
    // The hook can be gone by the time the model has made its card, so a found card alone is not
    // enough to link.
    if (!card || !m_watcher.isWaiting(requestId)) {
        debugLog(QStringLiteral("PERM-HOOK-RELEASED request=") + requestId +
                 (card ? QStringLiteral(" reason=gone") : QStringLiteral(" reason=no-card")));
        m_watcher.endRequest(requestId);
        // Another hook may still wait for the same card; it is taken away only when none does.
        if (card && !hasWaitingHook(*card))
            m_board.dismissals().dismiss(*card, QStringLiteral("cancel"));
        return;
    }
    m_waits[card->permissionKey()].append(requestId);
    debugLog(QStringLiteral("PERM-HOOK-LINKED sid=") + card->sessionId + QStringLiteral(" request=") + requestId);
}

void PermissionHookLink::abandon(const QString& requestId)
{
    for (auto it = m_waits.begin(); it != m_waits.end(); ++it) {
        // Moves on both when the id is not in this entry and when other hooks remain in it; the
        // code below runs only for a card that just lost its last hook.
        if (!it->removeOne(requestId) || !it->isEmpty())
            continue;
        const QString cardKey = it.key();
        // Erased before the dismissal, since a change of the pending cards runs releaseOrphans,
        // which edits this same map.
        m_waits.erase(it);
        for (const PermissionInfo& card : m_board.cards().rows()) {
            if (card.permissionKey() != cardKey)
                continue;
            // Its agent now asks in the terminal; nothing the island could send would reach it.
            debugLog(QStringLiteral("PERM-HOOK-ABANDONED sid=") + card.sessionId + QStringLiteral(" request=") + requestId);
            m_board.dismissals().dismiss(card, QStringLiteral("cancel"));
            return;
        }
        return;
    }
}

bool PermissionHookLink::deliver(const PermissionInfo& card, const QString& decision)
{
    bool accepted = false;
    // Taking the entry out first means a second decision for the card finds no ids and returns
    // false. The call stands left of the "or" so that every hook gets the decision even after one
    // accepted it.
    for (const QString& requestId : m_waits.take(card.permissionKey()))
        accepted = m_watcher.deliverDecision(requestId, decision) || accepted;
    return accepted;
}

bool PermissionHookLink::hasWaitingHook(const PermissionInfo& card) const
{
    const QStringList ids = m_waits.value(card.permissionKey());
    return std::any_of(ids.begin(), ids.end(), [this](const QString& id) { return m_watcher.isWaiting(id); });
}

void PermissionHookLink::releaseOrphans()
{
    QSet<QString> pending;
    for (const PermissionInfo& card : m_board.cards().rows())
        pending.insert(card.permissionKey());
    for (auto it = m_waits.begin(); it != m_waits.end();) {
        if (pending.contains(it.key())) {
            ++it;
            continue;
        }
        for (const QString& requestId : *it)
            m_watcher.endRequest(requestId);
        it = m_waits.erase(it);
    }
}
