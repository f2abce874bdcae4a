/*
 * Holds the card rows; both removals end in setRows, which compares whole lists, so a result equal
 * to the current rows emits nothing.
 */
#include "session/CardList.h"

#include "session/PendingPermissions.h"

void CardList::setRows(const QList<PermissionInfo>& cards)
{
    if (cards == m_rows)
        return;
    m_rows = cards;
    emit changed();
}

void CardList::removeWhere(const std::function<bool(const PermissionInfo&)>& match)
{
    setRows(withoutPermissions(m_rows, match));
}

void CardList::removeSession(const QString& sessionId)
{
    removeWhere([&](const PermissionInfo& card) { return card.sessionId == sessionId; });
}
