#include "transcripts/claude/ClaudeTranscripts.h"
#include "transcripts/ConversationReaderInternal.h"

#include "transcripts/claude/ClaudeInternal.h"

namespace ConversationReader::detail {
namespace {

// Room for the parsed tails of some tens of thousands of sessions; their texts are most of it.
constexpr qint64 kParsedMessagesBytes = 48 << 20;
// Sized for 20,000 sessions: an entry is mostly its path, some hundreds of bytes.
constexpr qint64 kSmallAnswersBytes = 16 << 20;
// One entry per transcript: its path is nearly all of it.
constexpr qint64 kTailAnswersBytes = 16 << 20;

}  // namespace

qint64 parsedMessagesBytes(const ParsedMessages& parsed)
{
    return textBytes(parsed.user) + textBytes(parsed.assistant) + textBytes(parsed.lastMsgType)
        + textBytes(parsed.lastToolUse) + textBytes(parsed.cwd) + textBytes(parsed.modelName)
        + textBytes(parsed.thinkingEffort) + textBytes(parsed.permissionTool)
        + textBytes(parsed.permissionDescription) + textBytes(parsed.permissionRequestId);
}

FileCache<ParsedMessages>& parsedMessagesCache()
{
    static FileCache<ParsedMessages> cache(kParsedMessagesBytes);
    return cache;
}

FileCache<RecentTranscriptFacts>& recentTranscriptFactsCache()
{
    // Its texts are shared with the parse cache's, so the budget counts them twice at worst.
    static FileCache<RecentTranscriptFacts> cache(kParsedMessagesBytes);
    return cache;
}

namespace {

FileCache<TailAnswers>& tailAnswersCache()
{
    static FileCache<TailAnswers> cache(kTailAnswersBytes);
    return cache;
}

// Answers found for the same file state are kept together; a changed file starts afresh.
TailAnswers storeTailAnswers(const QString& path, const FileStamp& stamp, const TailAnswers& answers)
{
    const auto merge = [&](const FileCache<TailAnswers>::Found& previous, TailAnswers fresh) {
        if (previous.stamp == stamp)
            for (std::size_t i = 0; i < kTailQuestions; ++i)
                fresh[i] = fresh[i] ? fresh[i] : (*previous.value)[i];
        return fresh;
    };
    const auto noCost = [](const TailAnswers&) { return qint64(0); };
    return *tailAnswersCache().storeMerged(path, stamp, answers, merge, noCost);
}

}  // namespace

bool cachedTailAnswer(TailQuestion question, const QString& path, const std::optional<FileStamp>& stamp,
                      const std::function<bool()>& probe)
{
    const auto slot = std::size_t(question);
    if (!stamp)
        return probe();
    if (const auto known = tailAnswersCache().findCurrent(path, *stamp); known && (*known)[slot])
        return *(*known)[slot];
    TailAnswers answers;
    answers[slot] = probe();
    return *storeTailAnswers(path, *stamp, answers)[slot];
}

void rememberTailAnswers(const QString& path, const FileStamp& stamp, const TailAnswers& known)
{
    (void)storeTailAnswers(path, stamp, known);
}

FileCache<std::optional<QString>>& headFieldCache()
{
    static FileCache<std::optional<QString>> cache(kSmallAnswersBytes);
    return cache;
}

FileCache<std::optional<QString>>& workingFolderCache()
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
    recentTranscriptFactsCache().clear();
    tailAnswersCache().clear();
    headFieldCache().clear();
    workingFolderCache().clear();
    queuedPromptCache().clear();
    resetClaudeMessageResumes();
    resetClaudeSubAgentCaches();
}

}  // namespace ConversationReader::detail
