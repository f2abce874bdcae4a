/*
 * Orders folder events by one counter, m_last, instead of a clock: a reported change takes the
 * next number, and a reader's mark is the counter's present value. What was read still holds while
 * the numbers kept for its folder are no higher than that mark, so a change during the read,
 * numbered after the mark, is noticed. The mutex guards the counter and the map together.
 */
#include "transcripts/FolderChangeJournal.h"

namespace ConversationReader {

FolderChangeJournal& FolderChangeJournal::shared()
{
    static FolderChangeJournal journal;
    return journal;
}

void FolderChangeJournal::startedWatching(const QString& folder)
{
    std::lock_guard lock(m_mutex);
    ++m_last;
    // With m_last at 7 the folder starts at 8, so a listing marked 7 is refused and one marked 8
    // holds. Watching a folder again replaces its record.
    m_folders.insert(folder, Folder{m_last, m_last, m_last, {}});
}

void FolderChangeJournal::stoppedWatching(const QString& folder)
{
    std::lock_guard lock(m_mutex);
    m_folders.remove(folder);
}

// Call with the mutex held, and use the pointer only until it is released.
FolderChangeJournal::Folder* FolderChangeJournal::watchedLocked(const QString& folder)
{
    const auto it = m_folders.find(folder);
    return it == m_folders.end() ? nullptr : &*it;
}

void FolderChangeJournal::entryChanged(const QString& folder, const QString& name)
{
    std::lock_guard lock(m_mutex);
    if (Folder* watched = watchedLocked(folder)) {
        watched->entriesChangedAt = ++m_last;
        // A file replaced under its name is a changed file too.
        watched->filesChangedAt.insert(name, m_last);
        watched->anyFileChangedAt = m_last;
    }
}

void FolderChangeJournal::fileChanged(const QString& folder, const QString& name)
{
    std::lock_guard lock(m_mutex);
    if (Folder* watched = watchedLocked(folder)) {
        watched->filesChangedAt.insert(name, ++m_last);
        watched->anyFileChangedAt = m_last;
    }
}

void FolderChangeJournal::everythingChanged()
{
    std::lock_guard lock(m_mutex);
    ++m_last;
    for (Folder& folder : m_folders) {
        folder.watchedSince = m_last;
        folder.entriesChangedAt = m_last;
        folder.anyFileChangedAt = m_last;
        // Dropping the files' numbers loses nothing: the raised watchedSince already refuses each
        // earlier mark.
        folder.filesChangedAt.clear();
    }
}

void FolderChangeJournal::clear()
{
    std::lock_guard lock(m_mutex);
    // m_last is kept, so marks handed out before stay below the number of a folder watched later.
    m_folders.clear();
}

bool FolderChangeJournal::isWatching(const QString& folder) const
{
    std::lock_guard lock(m_mutex);
    return m_folders.contains(folder);
}

FolderChangeJournal::Mark FolderChangeJournal::mark() const
{
    std::lock_guard lock(m_mutex);
    return m_last;
}

bool FolderChangeJournal::entriesUnchangedSince(const QString& folder, Mark listedAt) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_folders.constFind(folder);
    return it != m_folders.constEnd() && it->entriesChangedAt <= listedAt;
}

bool FolderChangeJournal::fileUnchangedSince(const QString& path, Mark readAt) const
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return false;
    // Views into the path, not copies: a pass asks this of every transcript.
    const QString folder = QString::fromRawData(path.constData(), slash);
    const QString name = QString::fromRawData(path.constData() + slash + 1, path.size() - slash - 1);
    std::lock_guard lock(m_mutex);
    const auto it = m_folders.constFind(folder);
    // A file with no number counts as 0 and passes, which is why watchedSince must be tested as
    // well.
    return it != m_folders.constEnd() && it->watchedSince <= readAt && it->filesChangedAt.value(name, 0) <= readAt;
}

bool FolderChangeJournal::folderUnchangedSince(const QString& folder, Mark readAt) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_folders.constFind(folder);
    return it != m_folders.constEnd() && it->watchedSince <= readAt && it->entriesChangedAt <= readAt
        && it->anyFileChangedAt <= readAt;
}

}  // namespace ConversationReader
