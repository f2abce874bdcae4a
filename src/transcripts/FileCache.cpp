/*
 * Gives the file caches their evidence that a file is the one read before: a stamp of date and
 * size, a hash of its opening bytes, and a test of whether a read may go on from an earlier
 * offset.
 */
#include "transcripts/FileCache.h"

#include "platform/RegularFile.h"
#include "transcripts/Liveness.h"

#include <atomic>

namespace ConversationReader::detail {
namespace {

std::atomic<qint64> g_byteLimitForTesting{0};

}  // namespace

void setFileCacheByteLimitForTesting(qint64 bytes)
{
    g_byteLimitForTesting.store(std::max<qint64>(0, bytes));
}

std::optional<FileStamp> fileStamp(const QString& path)
{
    const auto attributes = currentFileAttributes(path);
    if (!attributes)
        return std::nullopt;
    return fileStamp(*attributes);
}

FileOpening openingOf(QByteArrayView bytes)
{
    const QByteArrayView opening = bytes.first(std::min<qsizetype>(bytes.size(), kOpeningBytes));
    // Qt hashes with its fast hash only under a seed; marks are compared within one run only.
    return {opening.size(), qHash(opening, QHashSeed::globalSeed())};
}

bool continuesRead(const RegularFile& file, const FileOpening& opening, quint64 offset)
{
    // Offset 0 has no byte before it to check, and an offset past the end means the file shrank.
    if (offset == 0 || qint64(offset) > file.size())
        return false;
    const std::optional<QByteArray> first = file.read(0, opening.size);
    // A failed read compares unequal, so it too answers false.
    return first && openingOf(*first) == opening && file.read(qint64(offset) - 1, 1) == QByteArray("\n");
}

qint64 fileCacheByteLimitForTesting()
{
    return g_byteLimitForTesting.load(std::memory_order_relaxed);
}

}  // namespace ConversationReader::detail
