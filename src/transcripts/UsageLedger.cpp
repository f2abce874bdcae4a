/*
 * Finds the .jsonl files of a folder, reads usage entries out of them step by step and adds them
 * up for a time window. jsonlFilesIn() gives paths with size, date and inode;
 * UsageLedger::entries() uses these to return kept entries, read on from the last offset or start
 * over. UsageTally sums entries, and UsageWindowMemo keeps one tally for as long as the window
 * start and the file list stay equal. Ledger and memo lock only to look up and to store, so
 * reading and summing run unlocked.
 */
#include "transcripts/UsageLedger.h"

#include "platform/OwnedFile.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/FileCache.h"
#include "transcripts/FolderChangeJournal.h"
#include "transcripts/TranscriptListing.h"

#include <QFile>

#include <algorithm>
#include <sys/stat.h>

namespace ConversationReader::detail {

namespace {

struct KnownUsageFiles {
    UsageFiles files;
    FolderChangeJournal::Mark readAt = 0;
};

// Sized for 20,000 transcripts: an entry is mostly its path.
FileCache<KnownUsageFiles>& knownUsageFiles()
{
    static FileCache<KnownUsageFiles> cache(16 << 20);
    return cache;
}

qint64 usageFilesBytes(const UsageFiles& files)
{
    qint64 bytes = 0;
    for (const auto& file : files)
        bytes += textBytes(file.first) + qint64(sizeof(file));
    return bytes;
}

// Equal dates fall back to the path, which gives the strict total order NewestItems asks for and
// makes the cut at the limit independent of the listing order.
bool isNewerUsageFile(const UsageFiles::value_type& a, const UsageFiles::value_type& b)
{
    if (a.second.modifiedMs != b.second.modifiedMs)
        return a.second.modifiedMs > b.second.modifiedMs;
    return a.first < b.first;
}

// The files of the last listing, with their attributes where no write came since.
QHash<QString, std::optional<UsageFileStat>> earlierFiles(const KnownUsageFiles& known,
                                                          const FolderChangeJournal& journal)
{
    QHash<QString, std::optional<UsageFileStat>> earlier;
    // A file written since keeps its key but loses its attributes: the caller reuses the path and
    // looks at the file again.
    for (const auto& [path, stat] : known.files)
        earlier.insert(path, journal.fileUnchangedSince(path, known.readAt) ? std::optional(stat) : std::nullopt);
    return earlier;
}

}  // namespace

std::optional<UsageFileStat> statUsageFile(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    // Nanoseconds are cut to whole milliseconds: 12 s and 345,678,901 ns give 12,345.
    return UsageFileStat{qint64(info.st_size),
                         qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000,
                         quint64(info.st_ino)};
}

// The usage windows come back every minute to folders of thousands of untouched transcripts: a
// folder the transcript watcher watches is answered from its last read, and only the files the
// watcher saw written are looked at again. A folder keeps its kListedFilesPerFolder most recently
// written files, so the ledger holds no state for a folder's hundred thousand others.
UsageFiles jsonlFilesIn(const QString& folder)
{
    FolderChangeJournal& journal = FolderChangeJournal::shared();
    const auto known = knownUsageFiles().find(folder);
    if (known && journal.folderUnchangedSince(folder, known->value->readAt))
        return known->value->files;
    // Taken before any name or date is read: a write during the loop is then later than the mark
    // and is looked at by the next call. A mark taken afterwards would hide it.
    const FolderChangeJournal::Mark readAt = journal.mark();
    const auto earlier = known ? earlierFiles(*known->value, journal) : QHash<QString, std::optional<UsageFileStat>>();
    NewestItems<UsageFiles::value_type, decltype(&isNewerUsageFile)> newest(kListedFilesPerFolder, &isNewerUsageFile);
    forEachCachedFolderName(folder, [&](const QString& name) {
        if (!name.endsWith(QLatin1String(".jsonl")))
            return;
        QString path = folder + QLatin1Char('/') + name;
        std::optional<UsageFileStat> stat;
        if (const auto listed = earlier.constFind(path); listed != earlier.cend()) {
            // A file listed before keeps its path: the ledger holds that copy for as long as it counts.
            path = listed.key();
            stat = *listed;
        }
        // Empty for a new file and for one written since the last read. One that has vanished or
        // is not a regular file stays empty and is left out.
        if (!stat)
            stat = statUsageFile(path);
        if (stat)
            newest.offer({std::move(path), *stat});
    });
    const UsageFiles files = std::move(newest).take();
    // Without the watcher nothing would tell when a kept answer goes stale, so an unwatched folder
    // also drops what was stored while it was watched.
    if (journal.isWatching(folder))
        knownUsageFiles().store(folder, {{}, {files, readAt}}, usageFilesBytes(files));
    else
        knownUsageFiles().remove(folder);
    return files;
}

void resetUsageFolders()
{
    knownUsageFiles().clear();
}

quint64 replyKey(QByteArrayView messageId, QByteArrayView requestId)
{
    // The request id's hash seeds the message id's, so both shape the key. UsageTally::add takes 0
    // for "no key", hence a hash of 0 becomes 1.
    const quint64 key = quint64(qHashBits(messageId.data(), size_t(messageId.size()),
                                          qHashBits(requestId.data(), size_t(requestId.size()), 0)));
    return key == 0 ? 1 : key;
}

UsageLedger::UsageLedger(QList<QByteArray> markers, LineParser parse) : m_markers(std::move(markers)), m_parse(parse)
{
}

std::shared_ptr<const std::vector<UsageEntry>> UsageLedger::entries(const QString& path, const UsageFileStat& stat)
{
    FileState state;
    {
        const std::lock_guard lock(m_mutex);
        state = m_files.value(path);
    }
    // Reading on needs the same inode and a size not below the offset reached. With an offset of
    // 900, a size of 1,200 is read on from 900, while a size of 500 means the file was cut and is
    // read from the start.
    const bool sameFile = state.entries && state.stat.inode == stat.inode && stat.size >= state.read.offset;
    // An unfinished last line leaves the offset below the size, yet the file is not opened again
    // until its size or date moves.
    if (sameFile && state.stat.size == stat.size && state.stat.modifiedMs == stat.modifiedMs)
        return state.entries;
    state = readFrom(path, stat, sameFile ? std::move(state) : FileState{});
    const std::lock_guard lock(m_mutex);
    m_files.insert(path, state);
    return state.entries;
}

UsageLedger::FileState UsageLedger::readFrom(const QString& path, const UsageFileStat& stat, FileState state) const
{
    // Works on a copy, because earlier callers may still hold the shared vector, possibly on other
    // threads; it must not grow under them.
    auto entries = state.entries ? std::make_shared<std::vector<UsageEntry>>(*state.entries)
                                 : std::make_shared<std::vector<UsageEntry>>();
    state.stat = stat;
    QFile file;
    // Only whole lines count: a line still being written is read again next time.
    if (OwnedFile::openRegular(file, path)) {
        state.read = readLines(file, state.read, kLongestTranscriptLine,
                               [&](QByteArrayView line, qint64) { collectLine(line, *entries); })
                         .next;
    }
    // Kept until the file changes again: without the room its growth left.
    entries->shrink_to_fit();
    state.entries = std::move(entries);
    return state;
}

void UsageLedger::collectLine(QByteArrayView line, std::vector<UsageEntry>& into) const
{
    // Every marker must occur in the line; this plain byte search spares the parser the lines that
    // cannot count.
    for (const QByteArray& marker : m_markers)
        if (!line.contains(marker))
            return;
    std::optional<UsageEntry> entry = m_parse(line);
    if (!entry)
        return;
    // A file's lines name the same model over and over: they share one copy of it.
    if (entry->model && !into.empty() && into.back().model == entry->model)
        entry->model = into.back().model;
    into.push_back(std::move(*entry));
}

void UsageLedger::forgetFilesModifiedBefore(qint64 beforeMs)
{
    const std::lock_guard lock(m_mutex);
    // A forgotten file is not lost: if it is asked for again, it is read from its start.
    m_files.removeIf([beforeMs](const auto& it) { return it.value().stat.modifiedMs < beforeMs; });
}

void UsageTally::add(const UsageEntry& entry)
{
    // Entries without a key are always counted. With a key only the first one counts, so a reply
    // repeated in another line or file adds nothing, even if its numbers differ.
    if (entry.replyKey != 0) {
        if (m_seenReplies.contains(entry.replyKey))
            return;
        m_seenReplies.insert(entry.replyKey);
    }
    m_totals.inputTokens += entry.input;
    m_totals.outputTokens += entry.output;
    m_totals.cacheReadTokens += entry.cacheRead;
    m_totals.cacheWriteTokens += entry.cacheWrite;
    m_totals.messageCount += 1;
    // An entry without a time still counts in the totals but leaves the oldest age alone.
    if (entry.atMs != UsageEntry::kNoTime)
        m_oldestMs = m_oldestMs ? std::min(*m_oldestMs, entry.atMs) : entry.atMs;
    // Runs of entries with the same model skip the set look-up.
    if (entry.model && entry.model != m_lastModel) {
        m_models.insert(*entry.model);
        m_lastModel = entry.model;
    }
}

UsageStats UsageTally::stats(qint64 referenceMs) const
{
    UsageStats stats = m_totals;
    // The tally holds the oldest instant rather than an age, so one kept tally can answer for any
    // later reference time.
    stats.oldestMessageAge = m_oldestMs ? wholeSecondsBetween(*m_oldestMs, referenceMs) : 0;
    stats.activeModels = QStringList(m_models.cbegin(), m_models.cend());
    stats.activeModels.sort();
    return stats;
}

UsageStats UsageWindowMemo::stats(qint64 startMs, UsageFiles files, qint64 referenceMs, const Sum& sum)
{
    {
        const std::lock_guard lock(m_mutex);
        // The file lists compare with their attributes, so a file that grew, came or went forces a
        // new sum.
        if (m_tally && m_startMs == startMs && m_files == files)
            return m_tally->stats(referenceMs);
    }
    // Runs without the lock, so a slow sum does not hold up other callers. Two that miss together
    // both sum, and the one that stores last stays.
    UsageTally tally = sum(files);
    const UsageStats stats = tally.stats(referenceMs);
    const std::lock_guard lock(m_mutex);
    m_startMs = startMs;
    m_files = std::move(files);
    m_tally = std::move(tally);
    return stats;
}

void UsageWindowMemo::clear()
{
    const std::lock_guard lock(m_mutex);
    m_files.clear();
    // An empty tally alone makes the next stats() sum again, so the old window start may stay.
    m_tally.reset();
}

void UsageLedger::clear()
{
    const std::lock_guard lock(m_mutex);
    m_files.clear();
}

}  // namespace ConversationReader::detail

namespace ConversationReader::detail {

LocalDay localDayOf(const QDateTime& time)
{
    const QDate date = time.toLocalTime().date();
    // The end is the start of the next date, not 24 hours on: a day on which the clocks change
    // lasts 23 or 25 hours in many zones.
    return {date, date.startOfDay().toMSecsSinceEpoch(), date.addDays(1).startOfDay().toMSecsSinceEpoch()};
}

}  // namespace ConversationReader::detail
