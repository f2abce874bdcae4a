#include "transcripts/Liveness.h"
#include "transcripts/TextCleaner.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/JsonLines.h"
#include "transcripts/claude/ClaudeInternal.h"

#include "transcripts/claude/ClaudeTranscripts.h"

namespace ConversationReader {
namespace {

constexpr qint64 kProbeWindow = 500'000;
constexpr qint64 kThinkingWindow = 50'000;

}  // namespace

namespace detail {

ClaudeTailVerdict walkClaudeTailBackwards(QByteArrayView window)
{
    ClaudeTailVerdict verdict;
    forEachLineBackwards(window, [&](QByteArrayView line) {
        if (line.isEmpty())
            return true;
        const ClaudeTypeMarkers markers = scanClaudeTypeMarkers(line);
        if (markers.bookkeeping || !markers.role)
            return true;
        // The walk ends at the first reply, and most transcripts end with one.
        if (isPlainAssistantEntry(line)) {
            verdict.kind = ClaudeTailVerdict::Kind::assistant;
            return false;
        }
        // Most transcripts that do not end with a reply end with a typed prompt, read in place.
        if (markers.user) {
            if (auto prompt = scanClaudePromptLine(line)) {
                if (!prompt->cleaned)
                    return true;
                verdict.kind = ClaudeTailVerdict::Kind::user;
                verdict.userText = std::move(*prompt->cleaned);
                return false;
            }
        }
        const auto parsed = parseJsonObjectLine(line);
        if (!parsed)
            return true;
        const QJsonObject& entry = *parsed;
        if (entry.value(QLatin1String("isSidechain")) == QJsonValue(true))
            return true;
        if (isSyntheticOrMetaEntry(entry) || isTranscriptOnlyEntry(entry))
            return true;
        const QString type = entry.value(QLatin1String("type")).toString();
        if (claudeSkippedEntryTypes().contains(type))
            return true;
        if (type == QLatin1String("assistant")) {
            verdict.kind = ClaudeTailVerdict::Kind::assistant;
            return false;
        }
        if (type != QLatin1String("user"))
            return true;
        const QJsonValue messageValue = entry.value(QLatin1String("message"));
        if (!messageValue.isObject())
            return true;
        const QJsonObject message = messageValue.toObject();
        const QJsonValue content = message.value(QLatin1String("content"));
        if (isArrayOfObjects(content) && allBlocksAreToolResults(content.toArray()))
            return true;  // only carries tool results (an empty list too)
        const auto text = cleanText(claudePromptText(message));
        if (!text || text->isEmpty())
            return true;
        verdict.kind = ClaudeTailVerdict::Kind::user;
        verdict.userText = *text;
        return false;
    });
    return verdict;
}

}  // namespace detail

bool claudeTranscriptEndsInterrupted(const QString& path)
{
    return detail::cachedTailAnswer(detail::TailQuestion::endsInterrupted, path, detail::fileStamp(path), [&] {
        const auto tail = detail::readClaudeTail(path, kProbeWindow);
        if (!tail || !tail->bytes.contains("[Request interrupted"))
            return false;
        const auto verdict = detail::walkClaudeTailBackwards(tail->bytes);
        return verdict.kind == detail::ClaudeTailVerdict::Kind::user
            && verdict.userText.startsWith(QLatin1String("[Request interrupted"))
            && !verdict.userText.contains(QLatin1String("for tool use"));
    });
}

namespace {

bool tailEndsWithUserPrompt(QByteArrayView tail)
{
    const auto verdict = detail::walkClaudeTailBackwards(tail);
    if (verdict.kind != detail::ClaudeTailVerdict::Kind::user)
        return false;
    const QString& text = verdict.userText;
    return !text.startsWith(QLatin1String("task-notification")) && !text.startsWith(QLatin1String("toolu_"))
        && !text.contains(QLatin1String("tool-use-id"));
}

}  // namespace

bool detail::endsWithUserPrompt(const QString& path, const std::optional<FileStamp>& stamp)
{
    return cachedTailAnswer(TailQuestion::endsWithPrompt, path, stamp, [&] {
        const auto tail = readClaudeTail(path, kProbeWindow);
        return tail && tailEndsWithUserPrompt(tail->bytes);
    });
}

void detail::rememberEndsWithUserPrompt(const QString& path, const FileStamp& stamp, QByteArrayView tail)
{
    (void)cachedTailAnswer(TailQuestion::endsWithPrompt, path, stamp, [&] { return tailEndsWithUserPrompt(tail); });
}

bool claudeTranscriptEndsWithUserPrompt(const QString& path)
{
    return detail::endsWithUserPrompt(path, detail::fileStamp(path));
}

bool transcriptTailHasThinking(const QString& path)
{
    return detail::cachedTailAnswer(detail::TailQuestion::hasThinking, path, detail::fileStamp(path), [&] {
        const auto tail = detail::readClaudeTail(path, kThinkingWindow);
        return tail
            && (tail->bytes.contains("\"type\":\"thinking\"") || tail->bytes.contains("\"type\": \"thinking\"")
                || tail->bytes.contains("\"thinking_delta\""));
    });
}

}  // namespace ConversationReader
