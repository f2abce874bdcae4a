/*
 * Reads and replaces the published conversations directly in the session store, with no second
 * copy kept here.
 */
#include "session/IslandViewModelPrivate.h"

#include "session/ConversationPublication.h"
#include "session/DoneCardQueue.h"
#include "session/ConversationRecords.h"
#include "session/SessionStore.h"

using ConversationReader::ConversationInfo;

const QList<ConversationInfo>& IslandViewModel::conversations() const
{
    return d->m_store->published();
}

void IslandViewModel::setConversations(const QList<ConversationInfo>& conversations)
{
    // Stored as given: removing duplicates is a separate call, dedupePublishedConversations().
    d->m_store->setPublished(conversations);
}

QAbstractListModel* IslandViewModel::conversationsModel() const
{
    return d->m_store->publishedModel();
}

void IslandViewModel::dedupePublishedConversations(const QString& reason)
{
    d->m_store->dedupePublished(reason);
}
