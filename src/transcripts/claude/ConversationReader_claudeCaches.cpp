#include "transcripts/claude/ClaudeTranscripts.h"
#include "transcripts/ConversationReaderInternal.h"

#include "transcripts/claude/ClaudeInternal.h"

namespace ConversationReader::detail {

std::mutex& claudeParseCacheLock()
{
    static std::mutex lock;
    return lock;
}

QHash<QString, ParsedMessagesCacheEntry>& parsedMessagesCache()
{
    static QHash<QString, ParsedMessagesCacheEntry> cache;
    return cache;
}

QHash<QString, InterruptedEndingCacheEntry>& interruptedEndingCache()
{
    static QHash<QString, InterruptedEndingCacheEntry> cache;
    return cache;
}

std::mutex& queuedPromptCacheLock()
{
    static std::mutex lock;
    return lock;
}

QHash<QString, QueuedPromptCacheEntry>& queuedPromptCache()
{
    static QHash<QString, QueuedPromptCacheEntry> cache;
    return cache;
}

ParsedMessages storeParsedMessages(const ParsedMessages& parsed, const QString& path,
                                   const std::optional<QDateTime>& modifiedAt, quint64 fileSize, bool skip)
{
    if (!modifiedAt || skip)
        return parsed;
    std::lock_guard lock(claudeParseCacheLock());
    auto& cache = parsedMessagesCache();
    if (cache.size() > kClaudeCacheLimit)
        cache.clear();
    cache.insert(path, ParsedMessagesCacheEntry{*modifiedAt, fileSize, parsed});
    return parsed;
}

qsizetype parsedMessagesCacheSize()
{
    std::lock_guard lock(claudeParseCacheLock());
    return parsedMessagesCache().size();
}

qsizetype interruptedEndingCacheSize()
{
    std::lock_guard lock(claudeParseCacheLock());
    return interruptedEndingCache().size();
}

void resetClaudeParseCaches()
{
    {
        std::lock_guard lock(claudeParseCacheLock());
        parsedMessagesCache().clear();
        interruptedEndingCache().clear();
    }
    std::lock_guard lock(queuedPromptCacheLock());
    queuedPromptCache().clear();
}

}  // namespace ConversationReader::detail
