#include "session/SessionStore.h"

#include "session/ConversationPublication.h"
#include "session/ConversationRecords.h"
#include "session/SessionListModels.h"

using ConversationReader::ConversationInfo;

SessionStore::SessionStore(QObject* parent) : QObject(parent), m_published(new ConversationListModel(this)) {}

const QList<ConversationInfo>& SessionStore::published() const
{
    return m_published->rows();
}

bool SessionStore::setPublished(const QList<ConversationInfo>& records)
{
    if (!m_published->setRows(records))
        return false;
    emit publishedChanged();
    return true;
}

void SessionStore::dedupePublished(const QString& reason)
{
    const QList<ConversationInfo> deduplicated = publishConversations(published(), reason);
    if (deduplicated.size() < published().size())
        setPublished(deduplicated);
}

bool SessionStore::editPublished(const QString& sessionId, const std::function<void(ConversationInfo&)>& edit)
{
    const auto index = firstIndexOfSession(published(), sessionId);
    if (!index)
        return false;
    QList<ConversationInfo> records = published();
    edit(records[*index]);
    setPublished(records);
    return true;
}

QAbstractListModel* SessionStore::publishedModel() const
{
    return m_published;
}

const SessionNotes& SessionStore::notes(const QString& sessionId) const
{
    static const SessionNotes none;
    const auto found = m_records.constFind(sessionId);
    return found == m_records.cend() ? none : *found;
}

void SessionStore::update(const QString& sessionId, const std::function<void(SessionNotes&)>& edit)
{
    auto found = m_records.find(sessionId);
    SessionNotes edited = found == m_records.end() ? SessionNotes{} : *found;
    edit(edited);
    const bool held = found != m_records.end();
    if (held ? edited == *found : edited == SessionNotes{})
        return;
    if (edited == SessionNotes{})
        m_records.erase(found);
    else if (held)
        *found = std::move(edited);
    else
        m_records.insert(sessionId, std::move(edited));
    emit sessionChanged(sessionId);
}

QDateTime SessionStore::noteCodexFirstSighting(const QString& sessionId, const QString& firstSeenKey,
                                               const QDateTime& now)
{
    if (const auto seen = notes(sessionId).codexPermissionFirstSeen.constFind(firstSeenKey);
        seen != notes(sessionId).codexPermissionFirstSeen.cend())
        return *seen;
    update(sessionId, [&](SessionNotes& notes) { notes.codexPermissionFirstSeen.insert(firstSeenKey, now); });
    return now;
}

void SessionStore::sweep(const std::function<void(const QString&, SessionNotes&)>& edit)
{
    for (const QString& sessionId : m_records.keys())
        update(sessionId, [&](SessionNotes& notes) { edit(sessionId, notes); });
}

SessionNotes SessionStore::forget(const QString& sessionId)
{
    SessionNotes forgotten = m_records.take(sessionId);
    if (!(forgotten == SessionNotes{}))
        emit sessionChanged(sessionId);
    return forgotten;
}

QHash<QString, QString> SessionStore::terminalTtys() const
{
    QHash<QString, QString> ttys;
    for (auto it = m_records.cbegin(); it != m_records.cend(); ++it)
        if (it->terminalTty)
            ttys.insert(it.key(), *it->terminalTty);
    return ttys;
}

QStringList SessionStore::compactingSessionIds() const
{
    QStringList ids;
    for (auto it = m_records.cbegin(); it != m_records.cend(); ++it)
        if (it->compactingSince)
            ids << it.key();
    return ids;
}
