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

void keepFolderNames(const QString& folder, const FileStamp& stamp, FolderListing listing)
{
    const qint64 bytes = listingBytes(listing);
    folderListingCache().store(folder, {stamp, std::move(listing)}, bytes);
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

bool isNewerFile(const FolderFile& a, const FolderFile& b)
{
    if (a.attributes.modificationDate != b.attributes.modificationDate)
        return a.attributes.modificationDate > b.attributes.modificationDate;
    return a.name < b.name;
}

QHash<QString, QString> pathsByName(const QList<FolderFile>& files)
{
    QHash<QString, QString> paths;
    paths.reserve(files.size());
    for (const FolderFile& file : files)
        paths.insert(file.name, file.path);
    return paths;
}

// A listing the watcher vouches for is answered without reading even the folder's date; any
// other is checked against the date, and a listing confirmed that way is marked afresh, so the
// watcher can vouch for it from then on.
std::optional<QStringList> knownFolderNames(const QString& folder)
{
    FolderChangeJournal& journal = FolderChangeJournal::shared();
    const auto cached = folderListingCache().find(folder);
    if (!cached)
        return std::nullopt;
    if (journal.entriesUnchangedSince(folder, cached->value->listedAt))
        return cached->value->names;
    const FolderChangeJournal::Mark listedAt = journal.mark();
    const auto stamp = fileStamp(folder);
    if (!stamp || !(cached->stamp == *stamp))
        return std::nullopt;
    keepFolderNames(folder, *stamp, {cached->value->names, listedAt});
    return cached->value->names;
}

}  // namespace

bool forEachCachedFolderName(const QString& folder, const std::function<void(const QString& name)>& visit)
{
    if (const auto known = knownFolderNames(folder)) {
        noteFolderListed(folder, true);
        for (const QString& name : *known)
            visit(name);
        return true;
    }
    const FolderChangeJournal::Mark listedAt = FolderChangeJournal::shared().mark();
    FolderListing listing{{}, listedAt};
    bool keepable = true;
    const auto date = DirectoryListing::forEachEntry(folder, [&](const QString& name) {
        if (keepable && listing.names.size() < kListedFilesPerFolder) {
            listing.names << name;
        } else if (keepable) {
            keepable = false;
            listing.names = QStringList();
        }
        visit(name);
    });
    const bool settled = date && date->modifiedAt.msecsTo(QDateTime::currentDateTimeUtc()) > kSettledFolderMs;
    if (settled && keepable)
        keepFolderNames(folder, {date->modifiedAt, quint64(std::max<qint64>(0, date->size))}, std::move(listing));
    noteFolderListed(folder, date.has_value());
    return date.has_value();
}

std::optional<QStringList> cachedFolderNames(const QString& folder)
{
    QStringList names;
    if (!forEachCachedFolderName(folder, [&](const QString& name) { names << name; }))
        return std::nullopt;
    return names;
}

namespace {

// The folder of a listed file as a view into its path, not a copy: asked of every file listed.
// Valid while `path` is.
QString folderOf(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0 || slash + 1 == path.size())
        return deletingLastPathComponent(path);
    return QString::fromRawData(path.constData(), slash);
}

}  // namespace

std::optional<FileAttributes> watchedFileAttributes(const QString& path, const FileAttributeReader& unwatched)
{
    FolderChangeJournal& journal = FolderChangeJournal::shared();
    if (const auto cached = watchedAttributesCache().find(path); cached && journal.fileUnchangedSince(path, *cached->value))
        return FileAttributes{cached->stamp.modifiedAt, qint64(cached->stamp.size)};
    const FolderChangeJournal::Mark readAt = journal.mark();
    if (!journal.isWatching(folderOf(path)))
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
    // The watcher vouches for no date in a folder it does not watch: its files are read as the
    // caller reads them, with no look-up of a remembered date per file.
    const bool watched = journal.isWatching(folder);
    const QHash<QString, QString> earlierPaths = known ? pathsByName(known->value->files) : QHash<QString, QString>();
    NewestItems<FolderFile, decltype(&isNewerFile)> newest(kListedFilesPerFolder, &isNewerFile);
    const bool listed = forEachCachedFolderName(folder, [&](const QString& name) {
        if (!name.endsWith(suffix))
            return;
        // A file listed before keeps its path, which the readers' caches hold for it.
        const auto earlier = earlierPaths.constFind(name);
        QString path = earlier != earlierPaths.cend() ? *earlier : folder + QLatin1Char('/') + name;
        const auto attributes = watched ? watchedFileAttributes(path, unwatched) : unwatched(path);
        if (!attributes)
            return;
        if (const auto leftOut = newest.offer(FolderFile{name, std::move(path), *attributes}))
            watchedAttributesCache().remove(leftOut->path);
    });
    if (!listed)
        return std::nullopt;
    const KnownFolderFiles kept{std::move(newest).take(), readAt};
    if (journal.isWatching(folder)) {
        const qint64 bytes = folderFilesBytes(kept);
        folderFilesCache().store(key, {{}, kept}, bytes);
    } else {
        folderFilesCache().remove(key);
    }
    return kept.files;
}

}  // namespace

FolderFilesReadMemo::FolderFilesReadMemo()
    : m_madeAt(FolderChangeJournal::shared().mark()), m_outer(std::exchange(t_folderFilesReadMemo, this))
{
}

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
    auto files = memo->answer(key, [&] { return readFolderFiles(folder, suffix, key, unwatched); });
    // Answered from an earlier read's listing, the folder is still one this read rests on.
    noteFolderListed(folder, files.has_value());
    return files;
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
        // Newest first: the files changed after the date are the first ones.
        const qsizetype limit = std::min(files->size(), listing.newestPerFolder.value_or(files->size()));
        for (qsizetype i = 0; i < limit; ++i) {
            const FolderFile& file = files->at(i);
            if (listing.changedAfter && !(file.attributes.modificationDate > *listing.changedAfter))
                break;
            found << ListedTranscript{folder, folderPath, file.name, file.path, file.attributes};
        }
    }
    return found;
}

}  // namespace ConversationReader::detail
