/*
 * Keeps two things that do not follow each other: append changes the rows, while noteShown,
 * noteWaitingSince and clearNotes change only the session's notes in SessionStore. A caller that
 * shows or removes a card has to update both. isWaiting accepts either as proof.
 */
#include "session/PendingPermissionCards.h"

#include "session/HookRequestKeys.h"
#include "session/PendingPermissions.h"
#include "session/SessionStore.h"

#include <algorithm>

PendingPermissionCards::PendingPermissionCards(SessionStore& store, QObject* parent)
    : CardList(parent), m_store(store)
{
}

void PendingPermissionCards::append(const PermissionInfo& card)
{
    setRows(rows() + QList<PermissionInfo>{card});
}

QList<PermissionInfo> PendingPermissionCards::ofSession(const QString& sessionId) const
{
    return filterPermissionsBySession(rows(), sessionId);
}

bool PendingPermissionCards::isWaiting(const QString& sessionId) const
{
    return !sessionId.isEmpty() &&
           (m_store.notes(sessionId).card.shown || containsPermissionForSession(rows(), sessionId));
}

std::optional<QString> PendingPermissionCards::matching(const QString& sessionId, const QString& event,
                                                        const QJsonObject& payload) const
{
    const QSet<QString> recorded = m_store.notes(sessionId).requests.permissionRequestKeys;
    // The first recorded candidate wins, and the key comes from the notes without a look at the
    // cards.
    for (const QString& key : HookRequestKeys::permissionKeyCandidates(event, payload))
        if (recorded.contains(key))
            return key;
    const HookRequestKeys::ToolAndDescription asked = HookRequestKeys::permissionToolAndDescription(event, payload);
    const QList<PermissionInfo> cards = ofSession(sessionId);
    for (const PermissionInfo& card : cards)
        if (card.tool == asked.tool && card.description == asked.description)
            return card.dedupKey;
    const auto sameTool = [&](const PermissionInfo& card) { return card.tool == asked.tool; };
    // The tool alone decides only when it is unambiguous: with two Bash cards of differing
    // descriptions the answer is none.
    if (std::count_if(cards.begin(), cards.end(), sameTool) == 1)
        return std::find_if(cards.begin(), cards.end(), sameTool)->dedupKey;
    return std::nullopt;
}

void PendingPermissionCards::noteShown(const QString& sessionId, const QDateTime& at)
{
    m_store.set(sessionId, &PermissionCardNotes::shown, true);
    m_store.set(sessionId, &PermissionCardNotes::setAt, at);
}

void PendingPermissionCards::noteWaitingSince(const QString& sessionId, const QDateTime& at)
{
    m_store.set(sessionId, &PermissionCardNotes::shown, true);
    // An earlier time stays, so repeated calls do not restart the wait; noteShown overwrites it.
    if (!m_store.notes(sessionId).card.setAt)
        m_store.set(sessionId, &PermissionCardNotes::setAt, at);
}

void PendingPermissionCards::clearNotes(const QString& sessionId)
{
    // Both fields go together, or a leftover time would be taken by noteWaitingSince as the start
    // of the next wait.
    m_store.reset(sessionId, &PermissionCardNotes::shown);
    m_store.reset(sessionId, &PermissionCardNotes::setAt);
}
