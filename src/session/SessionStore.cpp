#include "session/SessionStore.h"

#include "platform/Clock.h"
#include "session/ConversationPublication.h"
#include "session/ConversationRecords.h"
#include "session/SessionListModels.h"

using ConversationReader::ConversationInfo;

namespace {

// A hash table's smallest room: it never shrinks below it.
constexpr qsizetype kSmallestRoom = 128;

}  // namespace

SessionStore::SessionStore(std::shared_ptr<Clock> clock, QObject* parent)
    : QObject(parent), m_clock(clock ? std::move(clock) : Clock::system()), m_published(new ConversationListModel(this))
{
}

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
    editPublishedRow(*index, edit);
    return true;
}

bool SessionStore::replacePublished(qsizetype index, const ConversationInfo& record)
{
    return editPublishedRow(index, [&](ConversationInfo& row) { row = record; });
}

bool SessionStore::editPublishedRow(qsizetype index, const std::function<void(ConversationInfo&)>& edit)
{
    if (!m_published->editRow(index, edit))
        return false;
    emit publishedChanged();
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
    return found == m_records.cend() ? none : found->notes;
}

void SessionStore::update(const QString& sessionId, const std::function<void(SessionNotes&)>& edit)
{
    this->edit(sessionId, edit, true);
}

void SessionStore::edit(const QString& sessionId, const std::function<void(SessionNotes&)>& edit, bool isNote)
{
    auto found = m_records.find(sessionId);
    const bool held = found != m_records.end();
    SessionNotes edited = held ? found->notes : SessionNotes{};
    edit(edited);
    if (held ? edited == found->notes : edited == SessionNotes{})
        return;
    if (edited == SessionNotes{}) {
        m_records.erase(found);
        releaseSpareRoom();
    } else if (held) {
        found->notes = std::move(edited);
        if (isNote)
            found->notedAt = m_clock->now();
    } else {
        m_records.insert(sessionId, {std::move(edited), m_clock->now()});
    }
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
        this->edit(sessionId, [&](SessionNotes& notes) { edit(sessionId, notes); }, false);
}

void SessionStore::forEachNotes(const std::function<void(const QString&, const SessionNotes&)>& read) const
{
    for (auto it = m_records.cbegin(); it != m_records.cend(); ++it)
        read(it.key(), it->notes);
}

SessionNotes SessionStore::forget(const QString& sessionId)
{
    const auto found = m_records.find(sessionId);
    if (found == m_records.end())
        return {};
    SessionNotes dropped = std::move(found->notes);
    m_records.erase(found);
    releaseSpareRoom();
    emit forgotten(sessionId);
    return dropped;
}

QList<SessionNotes> SessionStore::forgetNotedBefore(const QDateTime& cutoff,
                                                    const std::function<bool(const QString&)>& keep)
{
    QStringList aged;
    for (auto it = m_records.cbegin(); it != m_records.cend(); ++it)
        if (it->notedAt < cutoff && !keep(it.key()))
            aged << it.key();
    QList<SessionNotes> forgotten;
    forgotten.reserve(aged.size());
    for (const QString& sessionId : aged)
        forgotten << forget(sessionId);
    return forgotten;
}

// A hash table keeps the room of its longest size, and a record is large.
void SessionStore::releaseSpareRoom()
{
    if (m_records.capacity() > kSmallestRoom && m_records.size() * 4 < m_records.capacity())
        m_records.squeeze();
}

QStringList SessionStore::sessionsOnTerminal(const QString& tty) const
{
    QStringList ids;
    for (auto it = m_records.cbegin(); it != m_records.cend(); ++it)
        if (it->notes.terminalTty == tty)
            ids << it.key();
    return ids;
}

QStringList SessionStore::compactingSessionIds() const
{
    QStringList ids;
    for (auto it = m_records.cbegin(); it != m_records.cend(); ++it)
        if (it->notes.compactingSince)
            ids << it.key();
    return ids;
}
