#include "transcripts/claude/ClaudeTranscripts.h"
#include "transcripts/ConversationReaderInternal.h"

#include "transcripts/claude/ClaudeInternal.h"

namespace ConversationReader::detail {
namespace {

// Room for the parsed tails of some tens of thousands of sessions; their texts are most of it.
constexpr qint64 kParsedMessagesBytes = 48 << 20;
constexpr qint64 kSmallAnswersBytes = 4 << 20;

qint64 parsedMessagesBytes(const ParsedMessages& parsed)
{
    return textBytes(parsed.user) + textBytes(parsed.assistant) + textBytes(parsed.lastMsgType)
        + textBytes(parsed.lastToolUse) + textBytes(parsed.cwd) + textBytes(parsed.modelName)
        + textBytes(parsed.thinkingEffort) + textBytes(parsed.permissionTool)
        + textBytes(parsed.permissionDescription) + textBytes(parsed.permissionRequestId);
}

}  // namespace

FileCache<ParsedMessages>& parsedMessagesCache()
{
    static FileCache<ParsedMessages> cache(kParsedMessagesBytes);
    return cache;
}

FileCache<bool>& interruptedEndingCache()
{
    static FileCache<bool> cache(kSmallAnswersBytes);
    return cache;
}

FileCache<bool>& endsWithPromptCache()
{
    static FileCache<bool> cache(kSmallAnswersBytes);
    return cache;
}

FileCache<std::optional<QString>>& headFieldCache()
{
    static FileCache<std::optional<QString>> cache(kSmallAnswersBytes);
    return cache;
}

FileCache<QueuedPromptCacheEntry>& queuedPromptCache()
{
    static FileCache<QueuedPromptCacheEntry> cache(kSmallAnswersBytes);
    return cache;
}

ParsedMessages storeParsedMessages(const ParsedMessages& parsed, const QString& path,
                                   const std::optional<QDateTime>& modifiedAt, quint64 fileSize, bool skip)
{
    if (!modifiedAt || skip)
        return parsed;
    parsedMessagesCache().store(path, {FileStamp{*modifiedAt, fileSize}, parsed}, parsedMessagesBytes(parsed));
    return parsed;
}

void resetClaudeParseCaches()
{
    parsedMessagesCache().clear();
    interruptedEndingCache().clear();
    endsWithPromptCache().clear();
    headFieldCache().clear();
    queuedPromptCache().clear();
    resetClaudeMessageResumes();
}

}  // namespace ConversationReader::detail
