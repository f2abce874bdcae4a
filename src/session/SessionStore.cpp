/*
 * Keeps the published session list and a hash of notes by session id, and compares before it
 * writes so that an edit without effect raises no signal. List changes end in setPublished or
 * editPublishedRow, which emit publishedChanged. Notes change through edit, called by update for
 * real notes and by sweep for ageing, and a record whose notes become empty is erased. The date of
 * the last real note lets forgetNotedBefore pick old sessions and pass them to forget, which
 * announces each one dropped.
 */
#include "session/SessionStore.h"

#include "platform/Clock.h"
#include "session/ConversationPublication.h"
#include "session/ConversationRecords.h"
#include "session/TranscriptNames.h"

namespace {

// A hash table's smallest room: it never shrinks below it.
constexpr qsizetype kSmallestRoom = 128;

}  // namespace

struct SessionStore::Private {
    struct Record {
        SessionNotes notes;
        QDateTime notedAt;  ///< the last change other than a sweep's
    };

    std::shared_ptr<Clock> clock;
    QList<ConversationInfo> published;
    QHash<QString, Record> records;
};

SessionStore::SessionStore(std::shared_ptr<Clock> clock, QObject* parent)
    : QObject(parent),
      d(std::make_unique<Private>(Private{.clock = std::move(clock),
                                          .published = {},
                                          .records = {}}))
{
}

// Defined here because unique_ptr needs the complete Private to delete it.
SessionStore::~SessionStore() = default;

bool SessionStore::contains(const QString& sessionId) const
{
    return d->records.contains(sessionId);
}

QStringList SessionStore::sessionIds() const
{
    return d->records.keys();
}

const QList<ConversationInfo>& SessionStore::published() const
{
    return d->published;
}

bool SessionStore::setPublished(const QList<ConversationInfo>& records)
{
    // Lists sharing the same data are equal, which spares the comparison row by row.
    if (records.isSharedWith(d->published))
        return false;
    const bool changed = records != d->published;
    d->published = records;  // shared now, so the next unchanged list compares for free
    if (changed)
        emit publishedChanged();
    return changed;
}

void SessionStore::dedupePublished(const QString& reason)
{
    // Folding is recognised by length alone: three rows with one repeated id come back as two and
    // are published, while a result of equal length is dropped.
    const QList<ConversationInfo> deduplicated = publishConversations(published(), reason);
    if (deduplicated.size() < published().size())
        setPublished(deduplicated);
}

bool SessionStore::editPublished(const QString& sessionId, const std::function<void(ConversationInfo&)>& edit)
{
    const auto index = firstIndexOfSession(published(), sessionId);
    if (!index)
        return false;
    // The answer tells that the session was found, even when the edit left its row as it was.
    editPublishedRow(*index, edit);
    return true;
}

bool SessionStore::replacePublished(qsizetype index, const ConversationInfo& record)
{
    return editPublishedRow(index, [&](ConversationInfo& row) { row = record; });
}

void SessionStore::publishRecord(const ConversationInfo& record, const QString& reason)
{
    if (const auto index = firstIndexOfSession(published(), record.sessionId)) {
        replacePublished(*index, record);
        return;
    }
    // The append emits publishedChanged, and a fold that shortens the list emits it again.
    setPublished(published() + QList<ConversationInfo>{record});
    dedupePublished(reason);
}

// `index` must be a valid row, and `edit` must not change the list itself, since the index is used
// again afterwards.
bool SessionStore::editPublishedRow(qsizetype index, const std::function<void(ConversationInfo&)>& edit)
{
    ConversationInfo edited = d->published.at(index);
    edit(edited);
    if (edited == d->published.at(index))
        return false;
    // Writing detaches a shared list first, so copies held elsewhere keep the old row.
    d->published[index] = std::move(edited);
    emit publishedChanged();
    return true;
}

// The reference points into the hash: a later change of the records can invalidate it, so copy
// what must outlive one.
const SessionNotes& SessionStore::notes(const QString& sessionId) const
{
    static const SessionNotes none;
    const auto found = d->records.constFind(sessionId);
    return found == d->records.cend() ? none : found->notes;
}

void SessionStore::update(const QString& sessionId, const std::function<void(SessionNotes&)>& edit)
{
    this->edit(sessionId, edit, true);
}

void SessionStore::edit(const QString& sessionId, const std::function<void(SessionNotes&)>& edit, bool isNote)
{
    auto found = d->records.find(sessionId);
    const bool held = found != d->records.end();
    SessionNotes edited = held ? found->notes : SessionNotes{};
    // Runs on a copy while `found` is held, so the callback must not change the store's records.
    edit(edited);
    // An absent session counts as empty notes, so an edit that notes nothing creates no record.
    if (held ? edited == found->notes : edited == SessionNotes{})
        return;
    // Only a held record gets here, as an absent one left empty has returned above; `found` is
    // therefore valid. No `forgotten` is emitted.
    if (edited == SessionNotes{}) {
        d->records.erase(found);
        releaseSpareRoom();
    } else if (held) {
        found->notes = std::move(edited);
        // A sweep leaves the date alone, else ageing would keep renewing the records it should let
        // expire.
        if (isNote)
            found->notedAt = d->clock->now();
    } else {
        d->records.insert(sessionId, {std::move(edited), d->clock->now()});
    }
}

void SessionStore::sweep(const std::function<void(const QString&, SessionNotes&)>& edit)
{
    // keys() returns a separate list, so edit may erase records during the loop.
    for (const QString& sessionId : d->records.keys())
        this->edit(sessionId, [&](SessionNotes& notes) { edit(sessionId, notes); }, false);
}

void SessionStore::forEachNotes(const std::function<void(const QString&, const SessionNotes&)>& read) const
{
    for (auto it = d->records.cbegin(); it != d->records.cend(); ++it)
        read(it.key(), it->notes);
}

SessionNotes SessionStore::forget(const QString& sessionId)
{
    const auto found = d->records.find(sessionId);
    if (found == d->records.end())
        return {};
    SessionNotes dropped = std::move(found->notes);
    d->records.erase(found);
    releaseSpareRoom();
    // Emitted after the erase, so a directly connected slot already finds the session gone.
    emit forgotten(sessionId);
    return dropped;
}

QList<SessionNotes> SessionStore::forgetNotedBefore(const QDateTime& cutoff,
                                                    const std::function<bool(const QString&)>& keep)
{
    // Ids are gathered first because forget erases from the hash being walked. A record noted
    // exactly at `cutoff` stays.
    QStringList aged;
    for (auto it = d->records.cbegin(); it != d->records.cend(); ++it)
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
    // With room for 512, 128 records leave the table alone and 127 squeeze it. Squeezing can
    // invalidate iterators, so callers finish with theirs first.
    if (d->records.capacity() > kSmallestRoom && d->records.size() * 4 < d->records.capacity())
        d->records.squeeze();
}

QStringList SessionStore::sessionsOnTerminal(const QString& tty) const
{
    QStringList ids;
    // A record without a terminal never matches, not even an empty `tty`.
    for (auto it = d->records.cbegin(); it != d->records.cend(); ++it)
        if (it->notes.terminal.tty == tty)
            ids << it.key();
    return ids;
}

QStringList SessionStore::compactingSessionIds() const
{
    QStringList ids;
    for (auto it = d->records.cbegin(); it != d->records.cend(); ++it)
        if (it->notes.compaction.since)
            ids << it.key();
    return ids;
}
