/*
 * Project history is refreshed only while the display is expanded, and adopting an account has
 * both the permission restore and the history backfill run again.
 */
#include "session/IslandViewModelPrivate.h"

#include "platform/Clock.h"
#include "session/DisplayState.h"
#include "session/PermissionBoard.h"
#include "session/ProjectHistory.h"
#include "session/SessionStore.h"

using ConversationReader::ConversationInfo;

void IslandViewModelPrivate::refreshProjectHistoryIfNeeded(const QDateTime& now)
{
    if (m_display->mode() == DisplayMode::expanded)
        m_projectHistory->refreshIfNeeded(now);
}

void IslandViewModel::accountAdopted()
{
    d->m_permissions->restoreAgainForAccount();
    d->m_projectHistory->backfillAgainForAccount();
}

void IslandViewModelPrivate::backfillRecentProjectHistory()
{
    // Passed as a function, so the list is read when the history asks for it.
    m_projectHistory->backfillRecent(m_clock->now(), [this] { return m_store->published(); });
}
