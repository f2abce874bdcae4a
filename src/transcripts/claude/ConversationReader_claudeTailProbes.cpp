/*
 * Answers questions about how a transcript ends: with a prompt, with an interrupt, or with
 * thinking in its last part. The first two share a backward walk over the tail that stops at the
 * newest entry that counts, either a reply or a prompt with text. Answers are cached by question,
 * path and stamp; rememberTailEnding fills in both walk answers at once for a caller that already
 * holds the newest bytes.
 */
#include "transcripts/Liveness.h"
#include "transcripts/TextCleaner.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/JsonLines.h"
#include "transcripts/claude/ClaudeInternal.h"

#include "transcripts/claude/ClaudeTranscripts.h"

namespace ConversationReader {
namespace {

// Sizes in bytes from the end of the file. An entry that begins before the window is not seen
// whole.
constexpr qint64 kProbeWindow = 500'000;
constexpr qint64 kThinkingWindow = 50'000;

}  // namespace

namespace detail {

// Returning true passes over a line to the next older one; returning false ends the walk with the
// verdict set. If nothing in the window counts, the kind stays as the verdict was created.
ClaudeTailVerdict walkClaudeTailBackwards(QByteArrayView window)
{
    ClaudeTailVerdict verdict;
    forEachLineBackwards(window, [&](QByteArrayView line) {
        if (line.isEmpty())
            return true;
        const ClaudeTypeMarkers markers = scanClaudeTypeMarkers(line);
        // Decided from the raw bytes, so lines that cannot be a reply or a prompt are dropped
        // without a JSON parse.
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
                // The line was read as a prompt but nothing is left of its text after cleaning, so
                // an older entry has to decide.
                if (!prompt->cleaned)
                    return true;
                verdict.kind = ClaudeTailVerdict::Kind::user;
                verdict.userText = std::move(*prompt->cleaned);
                return false;
            }
        }
        // Reached by lines the two quick readers did not settle. One that does not parse, such as
        // the fragment at the start of the window, is passed over.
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
        // The markers may have come from a nested "type" key, so the entry's own type is checked
        // once it has been parsed.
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

namespace {

constexpr QByteArrayView kInterruptText = "[Request interrupted";

// "[Request interrupted by user]" counts, while "[Request interrupted by user for tool use]" does
// not.
bool verdictEndsInterrupted(const detail::ClaudeTailVerdict& verdict)
{
    return verdict.kind == detail::ClaudeTailVerdict::Kind::user
        && verdict.userText.startsWith(QLatin1String(kInterruptText))
        && !verdict.userText.contains(QLatin1String("for tool use"));
}

// Text from task notifications and tool results can also arrive as a user entry; these beginnings
// and the tag name tell it from a typed prompt.
bool verdictEndsWithPrompt(const detail::ClaudeTailVerdict& verdict)
{
    if (verdict.kind != detail::ClaudeTailVerdict::Kind::user)
        return false;
    const QString& text = verdict.userText;
    return !text.startsWith(QLatin1String("task-notification")) && !text.startsWith(QLatin1String("toolu_"))
        && !text.contains(QLatin1String("tool-use-id"));
}

}  // namespace

bool claudeTranscriptEndsInterrupted(const QString& path)
{
    return detail::cachedTailAnswer(detail::TailQuestion::endsInterrupted, path, detail::fileStamp(path), [&] {
        const auto tail = detail::readClaudeTail(path, kProbeWindow);
        // The byte search comes first because it is cheap and usually fails, which spares the
        // walk. The walk is still needed, as the text may stand in an older entry.
        return tail && tail->bytes.contains(kInterruptText)
            && verdictEndsInterrupted(detail::walkClaudeTailBackwards(tail->bytes));
    });
}

// Takes the stamp from the caller; claudeTranscriptEndsWithUserPrompt is the same question with a
// fresh one.
bool detail::endsWithUserPrompt(const QString& path, const std::optional<FileStamp>& stamp)
{
    return cachedTailAnswer(TailQuestion::endsWithPrompt, path, stamp, [&] {
        const auto tail = readClaudeTail(path, kProbeWindow);
        return tail && verdictEndsWithPrompt(walkClaudeTailBackwards(tail->bytes));
    });
}

// `tail` must reach the end of the file that `stamp` describes. `extent` says whether it is the
// full probe window or only the newest lines of it.
void detail::rememberTailEnding(const QString& path, const FileStamp& stamp, QByteArrayView tail, TailBytes extent)
{
    const ClaudeTailVerdict verdict = walkClaudeTailBackwards(tail);
    // The probes walk back from the same end: newer lines that hold the entry they stop at answer
    // for the whole window.
    if (extent == TailBytes::newestLines && verdict.kind == ClaudeTailVerdict::Kind::none)
        return;
    // An answer left unset stays open, so its probe can still read the file later.
    TailAnswers answers;
    answers[std::size_t(TailQuestion::endsWithPrompt)] = verdictEndsWithPrompt(verdict);
    // The interrupt probe also asks for the text as written anywhere in its window, which holds
    // these bytes; it is looked for only where the walk points at an interrupt, as it seldom does.
    std::optional<bool>& interrupted = answers[std::size_t(TailQuestion::endsInterrupted)];
    // If the walk points at an interrupt but the raw text is missing, the full window proves the
    // answer is no. Newest lines alone do not, since older bytes of the window might hold the
    // text, so the answer stays unset.
    if (!verdictEndsInterrupted(verdict))
        interrupted = false;
    else if (tail.contains(kInterruptText))
        interrupted = true;
    else if (extent == TailBytes::window)
        interrupted = false;
    rememberTailAnswers(path, stamp, answers);
}

bool claudeTranscriptEndsWithUserPrompt(const QString& path)
{
    return detail::endsWithUserPrompt(path, detail::fileStamp(path));
}

// A plain byte search over the last 50,000 bytes, in both spacings, without asking which entry the
// match belongs to. An unreadable file answers false.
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
