#include "session/IslandViewModel.h"

#include "session/ConversationPublication.h"
#include "session/ConversationRecords.h"
#include "session/SessionListModels.h"

using ConversationReader::ConversationInfo;

const QList<ConversationInfo>& IslandViewModel::conversations() const
{
    return m_conversations->rows();
}

void IslandViewModel::setConversations(const QList<ConversationInfo>& conversations)
{
    if (m_conversations->setRows(conversations))
        emit conversationsChanged();
}

QAbstractListModel* IslandViewModel::conversationsModel() const
{
    return m_conversations;
}

void IslandViewModel::dedupePublishedConversations(const QString& reason)
{
    const QList<ConversationInfo> deduplicated = publishConversations(conversations(), reason);
    if (deduplicated.size() < conversations().size())
        setConversations(deduplicated);
}

void IslandViewModel::applyRefreshResults(const QList<ConversationInfo>& fresh)
{
    m_isRefreshing = false;
    setHasCompletedInitialScan(true);
    dedupePublishedConversations(QStringLiteral("refresh-start"));
    // The per-session merge phases (permissions, activation holds, stop fallbacks, sub-agent
    // grouping, reaping) run between publication and store as they are built; until then a
    // session's freshly read record is published as read.
    const QList<ConversationInfo> merged = publishConversations(fresh, QStringLiteral("refresh-merged"));
    setConversations(storeRefreshedConversations(withRefreshedRecords(conversations(), merged), merged));
    backfillRecentProjectHistory();
    finishRefreshPass();
}

const QList<ConversationInfo>& IslandViewModel::highlightQueue() const
{
    return m_highlightQueue->rows();
}

void IslandViewModel::setHighlightQueue(const QList<ConversationInfo>& queue)
{
    if (m_highlightQueue->setRows(queue))
        emit highlightQueueChanged();
}

QAbstractListModel* IslandViewModel::highlightQueueModel() const
{
    return m_highlightQueue;
}

void IslandViewModel::setHasCompletedInitialScan(bool done)
{
    if (m_hasCompletedInitialScan == done)
        return;
    m_hasCompletedInitialScan = done;
    emit hasCompletedInitialScanChanged();
}
