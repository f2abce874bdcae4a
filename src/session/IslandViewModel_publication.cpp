#include "session/IslandViewModel.h"

#include "session/ConversationPublication.h"
#include "session/DoneCardQueue.h"
#include "session/ConversationRecords.h"
#include "session/SessionStore.h"

using ConversationReader::ConversationInfo;

const QList<ConversationInfo>& IslandViewModel::conversations() const
{
    return m_store->published();
}

void IslandViewModel::setConversations(const QList<ConversationInfo>& conversations)
{
    m_store->setPublished(conversations);
}

QAbstractListModel* IslandViewModel::conversationsModel() const
{
    return m_store->publishedModel();
}

void IslandViewModel::dedupePublishedConversations(const QString& reason)
{
    m_store->dedupePublished(reason);
}

const QList<ConversationInfo>& IslandViewModel::highlightQueue() const
{
    return m_doneCards->cards();
}

QAbstractListModel* IslandViewModel::highlightQueueModel() const
{
    return m_doneCards->model();
}
