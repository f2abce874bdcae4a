/*
 * Counts the prompts of a whole transcript and puts parsed turns into their final form.
 * isClaudePromptLine decides whether one line is a prompt, using queuedCommandPromptText for
 * prompts typed ahead, and countClaudePrompts applies it to the lines added since its last cached
 * position. finishClaudeTurns first merges turns without a prompt into the one before, then puts
 * the newest first, trims the list and numbers it from the prompt count.
 */
#include "transcripts/ConversationTurn.h"
#include "platform/OwnedFile.h"
#include "transcripts/Liveness.h"
#include "transcripts/claude/ClaudeTranscripts.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/JsonLines.h"
#include "transcripts/TextCleaner.h"
#include "transcripts/claude/ClaudeInternal.h"

#include "transcripts/claude/ClaudeTurns.h"

#include <QFile>

#include <algorithm>

namespace ConversationReader {
namespace {

// Tags of machine-written text: command output, notifications, reminders.
bool holdsMachineTag(const QString& text)
{
    for (const char* tag :
         {"<system-reminder>", "<command-stdout>", "<command-message>", "<tool-use-id>", "<task-id>"}) {
        if (text.contains(QLatin1String(tag)))
            return true;
    }
    return false;
}

// A user entry whose content list is nothing but tool results (an empty list counts).
bool contentIsOnlyToolResults(const QJsonValue& content)
{
    // Content that is a plain string or a mixed list is left to the later tests of
    // isClaudePromptLine.
    if (!detail::isArrayOfObjects(content))
        return false;
    for (const QJsonValue& element : content.toArray()) {
        const QJsonValue type = element.toObject().value(QLatin1String("type"));
        if (!type.isString() || type.toString() != QLatin1String("tool_result"))
            return false;
    }
    return true;
}

}  // namespace

std::optional<QString> queuedCommandPromptText(const QJsonObject& entry)
{
    // The entry, its attachment and the command mode must all match, since a queued command can
    // also carry something other than a prompt.
    if (entry.value(QLatin1String("type")) != QJsonValue(QStringLiteral("attachment")))
        return std::nullopt;
    const QJsonObject attachment = entry.value(QLatin1String("attachment")).toObject();
    if (attachment.value(QLatin1String("type")) != QJsonValue(QStringLiteral("queued_command"))
        || attachment.value(QLatin1String("commandMode")) != QJsonValue(QStringLiteral("prompt")))
        return std::nullopt;
    const QJsonValue prompt = attachment.value(QLatin1String("prompt"));
    if (!prompt.isString())
        return std::nullopt;
    const QString text = prompt.toString();
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1String("<task-notification>")) || holdsMachineTag(trimmed)
        || trimmed.startsWith(QLatin1String("Caveat:")))
        return std::nullopt;
    // The tests ran on the trimmed text, but the caller gets the text with its outer whitespace.
    return text;
}

bool isClaudePromptLine(QByteArrayView line)
{
    // Both spacings of the member are listed because the test compares raw bytes, not parsed JSON.
    static const QList<QByteArray> userMarkers{QByteArrayLiteral("\"type\":\"user\""),
                                               QByteArrayLiteral("\"type\": \"user\"")};
    if (line.isEmpty())
        return false;
    // The substring tests come first: most lines of a long transcript fail them.
    const bool user = lineContainsAnyMarker(userMarkers, line);
    if ((!user && !line.contains(QByteArrayView("\"queued_command\"")))
        || lineContainsAnyMarker(detail::claudeSidechainMarkers(), line) || !line.isValidUtf8())
        return false;
    const auto parsed = detail::parseJsonObjectLine(line);
    if (!parsed)
        return false;
    const QJsonObject& entry = *parsed;
    // Queued prompts are settled before the user checks, as their entry type is "attachment" and
    // the line may lack the user marker.
    if (queuedCommandPromptText(entry))
        return true;
    // A line that came this far only through the queued marker, but held no queued prompt, ends
    // here.
    if (!user || entry.value(QLatin1String("isSidechain")) == QJsonValue(true) || isSyntheticOrMetaEntry(entry)
        || isTranscriptOnlyEntry(entry)
        || claudeSkippedEntryTypes().contains(entry.value(QLatin1String("type")).toString()))
        return false;
    const QJsonValue messageValue = entry.value(QLatin1String("message"));
    if (!messageValue.isObject())
        return false;
    const QJsonValue content = messageValue.toObject().value(QLatin1String("content"));
    if (contentIsOnlyToolResults(content))
        return false;
    // Interrupt markers are stored like user text; userEntry doesn't treat them as prompts, so
    // they must not raise the count either.
    if (const auto cleaned = cleanText(claudePromptText(messageValue.toObject()));
        cleaned && detail::isClaudeInterruptMarker(*cleaned))
        return false;
    if (!content.isString())
        return true;  // a list with a real element, or no content at all
    const QString text = content.toString();
    if (holdsMachineTag(text) || text.contains(QLatin1String("<task-notification>"))
        || text.startsWith(QLatin1String("Caveat:")))
        return false;
    return !text.trimmed().isEmpty();
}

qint64 countClaudePrompts(const QString& path)
{
    const auto attributes = currentFileAttributes(path);
    if (!attributes)
        return 0;
    // A negative size would turn into a huge unsigned number and make any cached position look
    // valid.
    const quint64 size = quint64(std::max<qint64>(0, attributes->size));
    QFile file;
    if (!OwnedFile::openRegular(file, path))
        return 0;

    detail::LinePosition from;
    qint64 count = 0;
    if (const auto cached = detail::queuedPromptCache().find(path)) {
        if (quint64(cached->value->resumeAt.offset) > size) {
            detail::queuedPromptCache().remove(path);  // the file was replaced or cut: count it again
        } else {
            // Position and count belong together: the count covers exactly the lines before the
            // position, so taking over one without the other would skip or repeat prompts.
            from = cached->value->resumeAt;
            count = cached->value->count;
        }
    }
    const detail::LinesRead read = detail::readLines(file, from, detail::kLongestTranscriptLine, [&](QByteArrayView line, qint64) {
        if (isClaudePromptLine(line))
            ++count;
    });
    // An unfinished last line counts now, but is left for the next call to count in its final form.
    const bool unfinishedCounts = !read.unfinished.isEmpty() && isClaudePromptLine(read.unfinished);
    // The stored count leaves out the unfinished line. With 7 prompts in finished lines and an
    // eighth still being written, 7 is stored and 8 returned; the next call reads that line again
    // and gets 8, not 9.
    detail::queuedPromptCache().store(path, {{}, detail::QueuedPromptCacheEntry{read.next, count}}, 0);
    closeFileHandleIgnoringError(file);
    return unfinishedCounts ? count + 1 : count;
}

QList<ConversationTurnData> mergeContinuationTurns(const QList<ConversationTurnData>& turns)
{
    QList<ConversationTurnData> merged;
    for (const ConversationTurnData& turn : turns) {
        // The first turn is kept even without a prompt, as there is nothing before it to join;
        // finishClaudeTurns removes it later.
        if (!turn.userMessage.isEmpty() || merged.isEmpty()) {
            merged << turn;
            continue;
        }
        // The earlier turn keeps its own number, time and token counts; only blocks, tools and a
        // missing preview are taken over.
        ConversationTurnData& last = merged.last();
        last.blocks << turn.blocks;
        for (const QString& tool : turn.tools) {
            // A tool label already listed is not added again, though the blocks above keep each
            // call.
            if (!last.tools.contains(tool))
                last.tools << tool;
        }
        if (turn.assistantPreview && !turn.assistantPreview->isEmpty()
            && (!last.assistantPreview || last.assistantPreview->isEmpty()))
            last.assistantPreview = turn.assistantPreview;
    }
    return merged;
}

QList<ConversationTurnData> finishClaudeTurns(const QList<ConversationTurnData>& turns, qint64 promptCount,
                                              int maxTurns)
{
    // Merging relies on file order, where a continuation follows its prompt, so it has to run
    // before the reversal.
    QList<ConversationTurnData> merged = mergeContinuationTurns(turns);
    std::reverse(merged.begin(), merged.end());
    merged.removeIf([](const ConversationTurnData& turn) { return turn.userMessage.isEmpty(); });
    // With the newest first, cutting the end drops the oldest turns. A negative maximum counts as
    // zero and gives an empty list.
    if (merged.size() > std::max(0, maxTurns))
        merged.resize(std::max(0, maxTurns));
    // The window saw only the end of the file; the whole-file count numbers the turns it kept.
    if (merged.size() <= promptCount) {
        for (qsizetype i = 0; i < merged.size(); ++i)
            merged[i].turnNumber = promptCount - i;
    }
    return merged;
}

}  // namespace ConversationReader
