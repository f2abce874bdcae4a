#include "transcripts/TranscriptListing.h"

#include "platform/DirectoryListing.h"
#include "transcripts/FileCache.h"

namespace ConversationReader::detail {
namespace {

// A folder keeps its date while no entry is added, removed or renamed, so a pass lists again
// only the folders that changed. A folder changed in the last seconds is listed every time: an
// entry added within the same tick of its clock would not move its date.
constexpr qint64 kSettledFolderMs = 2'000;

}  // namespace

std::optional<QStringList> cachedFolderNames(const QString& folder)
{
    static FileCache<QStringList> cache(8 << 20);
    const auto stamp = fileStamp(folder);
    if (stamp) {
        if (auto cached = cache.findCurrent(folder, *stamp))
            return cached;
    }
    auto names = DirectoryListing::names(folder);
    const bool settled = stamp && stamp->modifiedAt.msecsTo(QDateTime::currentDateTimeUtc()) > kSettledFolderMs;
    if (names && settled) {
        qint64 bytes = 0;
        for (const QString& name : *names)
            bytes += textBytes(name) + 32;
        cache.store(folder, {*stamp, *names}, bytes);
    }
    return names;
}

std::optional<QList<ListedTranscript>> listChangedTranscripts(const TranscriptListing& listing)
{
    const auto folders = cachedFolderNames(listing.root);
    if (!folders)
        return std::nullopt;
    const FileAttributeReader attributesOf = listing.attributes ? listing.attributes : currentFileAttributes;
    QList<ListedTranscript> found;
    for (const QString& folder : *folders) {
        QString folderPath = listing.root + QLatin1Char('/') + folder;
        if (!listing.subfolder.isEmpty())
            folderPath += QLatin1Char('/') + listing.subfolder;
        const auto names = cachedFolderNames(folderPath);
        if (!names)
            continue;
        for (const QString& name : *names) {
            if (!name.endsWith(listing.suffix))
                continue;
            const QString path = folderPath + QLatin1Char('/') + name;
            const auto attributes = attributesOf(path);
            if (!attributes || (listing.changedAfter && !(attributes->modificationDate > *listing.changedAfter)))
                continue;
            found << ListedTranscript{folder, folderPath, name, path, *attributes};
        }
    }
    return found;
}

}  // namespace ConversationReader::detail
