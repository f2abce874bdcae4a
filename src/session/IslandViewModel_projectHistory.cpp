#include "session/IslandViewModel.h"

#include "platform/Clock.h"
#include "session/PermissionBoard.h"
#include "session/ProjectHistory.h"

using ConversationReader::ConversationInfo;

const QList<ConversationInfo>& IslandViewModel::projectHistoryConversations() const
{
    return m_projectHistory->conversations();
}

const QMap<QString, int>& IslandViewModel::projectHistorySessionCounts() const
{
    return m_projectHistory->sessionCounts();
}

const QList<LocalDeviceProjectInfo>& IslandViewModel::deviceProjects() const
{
    return m_projectHistory->deviceProjects();
}

void IslandViewModel::setProjectHistory(const QList<ConversationInfo>& conversations, const QMap<QString, int>& counts)
{
    m_projectHistory->set(conversations, counts);
}

void IslandViewModel::refreshProjectHistoryIfNeeded(const QDateTime& now)
{
    if (displayMode() == DisplayMode::expanded)
        m_projectHistory->refreshIfNeeded(now);
}

const std::optional<QDateTime>& IslandViewModel::lastProjectHistoryRefresh() const
{
    return m_projectHistory->lastRefresh();
}

bool IslandViewModel::isRefreshingProjectHistory() const
{
    return m_projectHistory->isRefreshing();
}

void IslandViewModel::accountAdopted()
{
    m_permissions->restoreAgainForAccount();
    m_projectHistory->backfillAgainForAccount();
}

void IslandViewModel::backfillRecentProjectHistory()
{
    m_projectHistory->backfillRecent(m_clock->now(), [this] { return conversations(); });
}
