#include "transcripts/TranscriptListing.h"

#include "platform/DirectoryListing.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/FileCache.h"
#include "transcripts/FolderChangeJournal.h"
#include "transcripts/ReadDependencies.h"

#include <algorithm>

namespace ConversationReader::detail {
namespace {

// A folder keeps its date while no entry is added, removed or renamed, so a pass lists again
// only the folders that changed. A folder changed in the last seconds is listed every time: an
// entry added within the same tick of its clock would not move its date.
constexpr qint64 kSettledFolderMs = 2'000;

struct FolderListing {
    QStringList names;
    FolderChangeJournal::Mark listedAt = 0;
};

FileCache<FolderListing>& folderListingCache()
{
    static FileCache<FolderListing> cache(8 << 20);
    return cache;
}

qint64 listingBytes(const FolderListing& listing)
{
    qint64 bytes = 0;
    for (const QString& name : listing.names)
        bytes += textBytes(name) + 32;
    return bytes;
}

// Sized for 20,000 transcripts: an entry is mostly its path.
FileCache<FolderChangeJournal::Mark>& watchedAttributesCache()
{
    static FileCache<FolderChangeJournal::Mark> cache(16 << 20);
    return cache;
}

struct KnownFolderFiles {
    QList<FolderFile> files;
    FolderChangeJournal::Mark readAt = 0;
};

// Sized for 20,000 transcripts: an entry is mostly its name and path.
FileCache<KnownFolderFiles>& folderFilesCache()
{
    static FileCache<KnownFolderFiles> cache(16 << 20);
    return cache;
}

qint64 folderFilesBytes(const KnownFolderFiles& known)
{
    qint64 bytes = 0;
    for (const FolderFile& file : known.files)
        bytes += textBytes(file.name) + textBytes(file.path) + qint64(sizeof(FolderFile));
    return bytes;
}

// Cuts the files from `from` on to the `count` most recently written, newest first.
void keepNewest(QList<ListedTranscript>& files, qsizetype from, qsizetype count)
{
    if (files.size() - from <= count)
        return;
    std::partial_sort(files.begin() + from, files.begin() + from + count, files.end(),
                      [](const ListedTranscript& a, const ListedTranscript& b) {
                          return a.attributes.modificationDate > b.attributes.modificationDate;
                      });
    files.resize(from + count);
}

QHash<QString, QString> pathsByName(const QList<FolderFile>& files)
{
    QHash<QString, QString> paths;
    paths.reserve(files.size());
    for (const FolderFile& file : files)
        paths.insert(file.name, file.path);
    return paths;
}

}  // namespace

// A listing the watcher vouches for is answered without reading even the folder's date; any
// other is checked against the date, and a listing confirmed that way is marked afresh, so the
// watcher can vouch for it from then on.
std::optional<QStringList> cachedFolderNames(const QString& folder)
{
    FolderChangeJournal& journal = FolderChangeJournal::shared();
    const auto cached = folderListingCache().find(folder);
    if (cached && journal.entriesUnchangedSince(folder, cached->value->listedAt)) {
        noteFolderListed(folder, true);
        return cached->value->names;
    }
    const FolderChangeJournal::Mark listedAt = journal.mark();
    const auto stamp = fileStamp(folder);
    const auto names = cached && stamp && cached->stamp == *stamp ? std::optional(cached->value->names)
                                                                 : DirectoryListing::names(folder);
    const bool settled = stamp && stamp->modifiedAt.msecsTo(QDateTime::currentDateTimeUtc()) > kSettledFolderMs;
    if (names && settled) {
        FolderListing listing{*names, listedAt};
        const qint64 bytes = listingBytes(listing);
        folderListingCache().store(folder, {*stamp, std::move(listing)}, bytes);
    }
    noteFolderListed(folder, names.has_value());
    return names;
}

std::optional<FileAttributes> watchedFileAttributes(const QString& path, const FileAttributeReader& unwatched)
{
    FolderChangeJournal& journal = FolderChangeJournal::shared();
    if (const auto cached = watchedAttributesCache().find(path); cached && journal.fileUnchangedSince(path, *cached->value))
        return FileAttributes{cached->stamp.modifiedAt, qint64(cached->stamp.size)};
    const FolderChangeJournal::Mark readAt = journal.mark();
    if (!journal.isWatching(deletingLastPathComponent(path)))
        return unwatched(path);
    // Read now, not from a reader's own short-lived cache: the mark vouches from this moment on.
    const auto attributes = regularFileAttributes(path);
    if (attributes)
        watchedAttributesCache().store(path, {fileStamp(*attributes), readAt}, 0);
    else
        watchedAttributesCache().remove(path);
    return attributes;
}

namespace {

thread_local FolderFilesReadMemo* t_folderFilesReadMemo = nullptr;

std::optional<QList<FolderFile>> readFolderFiles(const QString& folder, const QString& suffix, const QString& key,
                                                 const FileAttributeReader& unwatched)
{
    FolderChangeJournal& journal = FolderChangeJournal::shared();
    const auto known = folderFilesCache().find(key);
    if (known && journal.folderUnchangedSince(folder, known->value->readAt)) {
        noteFolderListed(folder, true);
        return known->value->files;
    }
    const FolderChangeJournal::Mark readAt = journal.mark();
    const auto names = cachedFolderNames(folder);
    if (!names)
        return std::nullopt;
    const QHash<QString, QString> earlierPaths = known ? pathsByName(known->value->files) : QHash<QString, QString>();
    KnownFolderFiles listed{{}, readAt};
    for (const QString& name : *names) {
        if (!name.endsWith(suffix))
            continue;
        // A file listed before keeps its path, which the readers' caches hold for it.
        const auto earlier = earlierPaths.constFind(name);
        const QString path = earlier != earlierPaths.cend() ? *earlier : folder + QLatin1Char('/') + name;
        if (const auto attributes = watchedFileAttributes(path, unwatched))
            listed.files << FolderFile{name, path, *attributes};
    }
    if (journal.isWatching(folder)) {
        const qint64 bytes = folderFilesBytes(listed);
        folderFilesCache().store(key, {{}, listed}, bytes);
    } else {
        folderFilesCache().remove(key);
    }
    return listed.files;
}

}  // namespace

FolderFilesReadMemo::FolderFilesReadMemo() : m_outer(std::exchange(t_folderFilesReadMemo, this)) { }

FolderFilesReadMemo::~FolderFilesReadMemo()
{
    t_folderFilesReadMemo = m_outer;
}

FolderFilesReadMemo* FolderFilesReadMemo::current()
{
    return t_folderFilesReadMemo;
}

FolderFilesReadMemo::Sharing::Sharing(FolderFilesReadMemo* memo) : m_outer(std::exchange(t_folderFilesReadMemo, memo)) { }

FolderFilesReadMemo::Sharing::~Sharing()
{
    t_folderFilesReadMemo = m_outer;
}

std::optional<QList<FolderFile>> FolderFilesReadMemo::answer(
    const QString& key, const std::function<std::optional<QList<FolderFile>>()>& list)
{
    {
        const std::lock_guard lock(m_mutex);
        if (const auto known = m_answers.constFind(key); known != m_answers.cend())
            return *known;
    }
    auto files = list();
    const std::lock_guard lock(m_mutex);
    m_answers.insert(key, files);
    return files;
}

std::optional<QList<FolderFile>> folderFiles(const QString& folder, const QString& suffix,
                                             const FileAttributeReader& unwatched)
{
    const QString key = folder + QLatin1Char('\n') + suffix;
    FolderFilesReadMemo* memo = FolderFilesReadMemo::current();
    if (!memo)
        return readFolderFiles(folder, suffix, key, unwatched);
    return memo->answer(key, [&] { return readFolderFiles(folder, suffix, key, unwatched); });
}

void resetFolderListings()
{
    folderListingCache().clear();
    watchedAttributesCache().clear();
    folderFilesCache().clear();
}

std::optional<QList<ListedTranscript>> listChangedTranscripts(const TranscriptListing& listing)
{
    const auto folders = cachedFolderNames(listing.root);
    if (!folders)
        return std::nullopt;
    const FileAttributeReader attributesOf = listing.attributes ? listing.attributes : regularFileAttributes;
    QList<ListedTranscript> found;
    for (const QString& folder : *folders) {
        QString folderPath = listing.root + QLatin1Char('/') + folder;
        if (!listing.subfolder.isEmpty())
            folderPath += QLatin1Char('/') + listing.subfolder;
        const auto files = folderFiles(folderPath, listing.suffix, attributesOf);
        if (!files)
            continue;
        const qsizetype folderStart = found.size();
        for (const FolderFile& file : *files) {
            if (listing.changedAfter && !(file.attributes.modificationDate > *listing.changedAfter))
                continue;
            found << ListedTranscript{folder, folderPath, file.name, file.path, file.attributes};
        }
        if (listing.newestPerFolder)
            keepNewest(found, folderStart, *listing.newestPerFolder);
    }
    return found;
}

}  // namespace ConversationReader::detail
