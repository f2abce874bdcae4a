#include "transcripts/TranscriptListing.h"

#include "platform/DirectoryListing.h"

namespace ConversationReader::detail {

std::optional<QList<ListedTranscript>> listChangedTranscripts(const TranscriptListing& listing)
{
    const auto folders = DirectoryListing::names(listing.root);
    if (!folders)
        return std::nullopt;
    const FileAttributeReader attributesOf = listing.attributes ? listing.attributes : currentFileAttributes;
    QList<ListedTranscript> found;
    for (const QString& folder : *folders) {
        QString folderPath = listing.root + QLatin1Char('/') + folder;
        if (!listing.subfolder.isEmpty())
            folderPath += QLatin1Char('/') + listing.subfolder;
        const auto names = DirectoryListing::names(folderPath);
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
