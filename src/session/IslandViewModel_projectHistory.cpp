#include "session/IslandViewModelPrivate.h"

#include "platform/Clock.h"
#include "session/DisplayState.h"
#include "session/PermissionBoard.h"
#include "session/ProjectHistory.h"
#include "session/SessionStore.h"

using ConversationReader::ConversationInfo;

const QList<ConversationInfo>& IslandViewModel::projectHistoryConversations() const
{
    return d->m_projectHistory->conversations();
}

const QMap<QString, int>& IslandViewModel::projectHistorySessionCounts() const
{
    return d->m_projectHistory->sessionCounts();
}

const QList<LocalDeviceProjectInfo>& IslandViewModel::deviceProjects() const
{
    return d->m_projectHistory->deviceProjects();
}

void IslandViewModel::setProjectHistory(const QList<ConversationInfo>& conversations, const QMap<QString, int>& counts)
{
    d->m_projectHistory->set(conversations, counts);
}

void IslandViewModelPrivate::refreshProjectHistoryIfNeeded(const QDateTime& now)
{
    if (m_display->mode() == DisplayMode::expanded)
        m_projectHistory->refreshIfNeeded(now);
}

const std::optional<QDateTime>& IslandViewModel::lastProjectHistoryRefresh() const
{
    return d->m_projectHistory->lastRefresh();
}

bool IslandViewModel::isRefreshingProjectHistory() const
{
    return d->m_projectHistory->isRefreshing();
}

void IslandViewModel::accountAdopted()
{
    d->m_permissions->restoreAgainForAccount();
    d->m_projectHistory->backfillAgainForAccount();
}

void IslandViewModelPrivate::backfillRecentProjectHistory()
{
    m_projectHistory->backfillRecent(m_clock->now(), [this] { return m_store->published(); });
}
