#include "transcripts/FileCache.h"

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
    return FileStamp{attributes->modificationDate.toUTC(), quint64(attributes->size)};
}

qint64 fileCacheByteLimitForTesting()
{
    return g_byteLimitForTesting.load(std::memory_order_relaxed);
}

}  // namespace ConversationReader::detail
