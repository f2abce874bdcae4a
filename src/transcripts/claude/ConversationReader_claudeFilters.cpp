/*
 * Decides which transcript entries and texts count as conversation, and takes prompts, tool result
 * ids, access requests and token counts out of their JSON. The rules build on each other:
 * claudePromptText drops what isSystemPromptText rejects, and isSyntheticOrMetaEntry compares the
 * cleaned result of claudeMessageText. The functions keep no state between calls but constant
 * lists. lastAssistantContextTokens is the one that starts from a path: it searches the end of the
 * file for the newest assistant line.
 */
#include "transcripts/TextCleaner.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/JsonLines.h"
#include "transcripts/claude/ClaudeInternal.h"

#include "transcripts/claude/ClaudeTranscripts.h"

#include <QJsonArray>

namespace ConversationReader {
namespace {

using detail::stringMember;

// How much of the file's end is searched; when the last assistant line lies further back, the
// answer is 0.
constexpr qint64 kContextTokensWindow = 100'000;

const QStringList& systemPromptPrefixes()
{
    // Matched at the start of the trimmed text, so "{" turns away any prompt that begins with a
    // brace, pasted JSON included.
    static const QStringList prefixes{
        QStringLiteral("<task-notification"),
        QStringLiteral("<system-reminder"),
        QStringLiteral("<command-name"),
        QStringLiteral("<local-command"),
        QStringLiteral("Resume:"),
        QStringLiteral("toolu_"),
        QStringLiteral("{"),
        QStringLiteral("Caveat:"),
        QStringLiteral("This session is being continued"),
        QStringLiteral("\x1b["),
    };
    return prefixes;
}

}  // namespace

// "attachment" is among them although queued prompts arrive as such entries, so a caller that
// wants those has to look for them before it applies this set.
const QSet<QString>& claudeSkippedEntryTypes()
{
    static const QSet<QString> types{
        QStringLiteral("permission-mode"), QStringLiteral("file-history-snapshot"),
        QStringLiteral("attachment"),      QStringLiteral("last-prompt"),
        QStringLiteral("summary"),         QStringLiteral("system"),
        QStringLiteral("queue-operation"), QStringLiteral("ai-title"),
    };
    return types;
}

// Searches the raw bytes without parsing. A hit may come from a nested object, so it is a cheap
// first filter and no proof of the entry's type. An empty list of markers matches nothing.
bool lineContainsAnyMarker(const QList<QByteArray>& markers, QByteArrayView line)
{
    for (const QByteArray& marker : markers) {
        if (line.contains(marker))
            return true;
    }
    return false;
}

// Two text blocks "a" and "b" give "a", a line feed and "b". An empty string content is returned
// as it is, while a list without text blocks gives absent.
std::optional<QString> claudeMessageText(const QJsonObject& message)
{
    const QJsonValue content = message.value(QLatin1String("content"));
    if (content.isString())
        return content.toString();
    if (!content.isArray())
        return std::nullopt;
    QStringList texts;
    for (const QJsonValue& element : content.toArray()) {
        const QJsonObject block = element.toObject();
        if (block.value(QLatin1String("type")).toString() != QLatin1String("text"))
            continue;
        if (const auto text = stringMember(block, QLatin1String("text")))
            texts << *text;
    }
    if (texts.isEmpty())
        return std::nullopt;
    return texts.join(QLatin1Char('\n'));
}

// True for an entry marked isMeta, a user entry that is the automatic request to continue, or a
// "<synthetic>" assistant entry saying that no response was requested. The texts must match as a
// whole, so a prompt that only quotes one of them is kept.
bool isSyntheticOrMetaEntry(const QJsonObject& entry)
{
    if (entry.value(QLatin1String("isMeta")) == QJsonValue(true))
        return true;
    const QString type = entry.value(QLatin1String("type")).toString();
    const QJsonValue messageValue = entry.value(QLatin1String("message"));
    if (!messageValue.isObject())
        return false;
    const QJsonObject message = messageValue.toObject();
    const bool assistant = type == QLatin1String("assistant");
    // Only these two can match; cleaning every reply's text just to compare it would be wasted.
    if (type != QLatin1String("user")
        && !(assistant && message.value(QLatin1String("model")).toString() == QLatin1String("<synthetic>")))
        return false;
    if (!assistant)
        return detail::isAutomaticContinueText(claudeMessageText(message));
    const auto cleaned = cleanText(claudeMessageText(message));
    return cleaned && cleaned->trimmed() == QLatin1String("No response requested.");
}

bool detail::isAutomaticContinueText(const std::optional<QString>& messageText)
{
    return isCleanedAutomaticContinueText(cleanText(messageText));
}

// For callers that already hold the cleaned text, which spares a second cleaning.
bool detail::isCleanedAutomaticContinueText(const std::optional<QString>& cleaned)
{
    return cleaned && cleaned->trimmed() == QLatin1String("Continue from where you left off.");
}

// Either flag is enough, but only as a JSON true: the string "true" or the number 1 does not
// count.
bool isTranscriptOnlyEntry(const QJsonObject& entry)
{
    if (entry.value(QLatin1String("isVisibleInTranscriptOnly")) == QJsonValue(true))
        return true;
    const QJsonValue compactSummary = entry.value(QLatin1String("isCompactSummary"));
    return compactSummary.isBool() && compactSummary.toBool();
}

QSet<QString> toolResultIds(const QJsonArray& content)
{
    QSet<QString> ids;
    for (const QJsonValue& element : content) {
        const QJsonObject block = element.toObject();
        if (block.value(QLatin1String("type")).toString() != QLatin1String("tool_result"))
            continue;
        // A result without a string id is passed over, as nothing could be matched with it.
        if (const auto id = stringMember(block, QLatin1String("tool_use_id")))
            ids.insert(*id);
    }
    return ids;
}

bool isSystemPromptText(const QString& text)
{
    // Asked of every prompt a pass reads: a view spares a copy of one with blanks at its ends.
    const QStringView trimmed = QStringView(text).trimmed();
    // Blank text counts as system text, so callers see it as no prompt.
    if (trimmed.isEmpty())
        return true;
    for (const QString& prefix : systemPromptPrefixes()) {
        if (trimmed.startsWith(prefix))
            return true;
    }
    return false;
}

// Takes the first usable text block instead of joining them all: after a block starting
// "<system-reminder", a second one "Fix the build" is the prompt. The text is returned with the
// blanks at its ends, as only the test trims it.
std::optional<QString> claudePromptText(const QJsonObject& message)
{
    const QJsonValue content = message.value(QLatin1String("content"));
    if (content.isString()) {
        QString text = content.toString();
        if (isSystemPromptText(text))
            return std::nullopt;
        return text;
    }
    if (!detail::isArrayOfObjects(content))
        return std::nullopt;
    for (const QJsonValue& element : content.toArray()) {
        const QJsonObject block = element.toObject();
        const QJsonValue type = block.value(QLatin1String("type"));
        if (type.toString() != QLatin1String("text"))
            continue;
        const auto text = stringMember(block, QLatin1String("text"));
        if (!text || text->isEmpty() || isSystemPromptText(*text))
            continue;
        return text;
    }
    return std::nullopt;
}

// One element that is no string discards the whole "apps" list, and "app" is tried instead. An
// empty "apps" list, however, is returned as it is, without a look at "app".
QStringList computerUseAccessApps(const QJsonObject& input)
{
    const QJsonValue apps = input.value(QLatin1String("apps"));
    if (apps.isArray()) {
        QStringList names;
        bool allStrings = true;
        for (const QJsonValue& app : apps.toArray()) {
            if (!app.isString()) {
                allStrings = false;
                break;
            }
            names << app.toString();
        }
        if (allStrings)
            return names;
    }
    if (const auto app = stringMember(input, QLatin1String("app")))
        return {*app};
    return {};
}

// The apps "A" and "B" with the reason " x " give "A, B", a line feed and "x"; a blank reason adds
// no line.
QString computerUseAccessSummary(const QJsonObject& input)
{
    const QStringList apps = computerUseAccessApps(input);
    QString summary = apps.isEmpty() ? QStringLiteral("Application access") : apps.join(QLatin1String(", "));
    const QString reason = input.value(QLatin1String("reason")).toString().trimmed();
    if (!reason.isEmpty())
        summary += QLatin1Char('\n') + reason;
    return summary;
}

bool endsTurnWithoutStopReason(const QJsonObject& entry, const QJsonObject& message, bool sawText, bool sawToolUse)
{
    if (!sawText || sawToolUse)
        return false;
    if (entry.value(QLatin1String("type")).toString() != QLatin1String("assistant"))
        return false;
    // The key has to be there and hold null; an entry that lacks it is not taken as finished.
    if (!message.contains(QLatin1String("stop_reason")) || !message.value(QLatin1String("stop_reason")).isNull())
        return false;
    // The last two tests go together: an "entrypoint" string rules the entry out, and without a
    // "version" that is not empty it does not count either.
    if (entry.value(QLatin1String("entrypoint")).isString())
        return false;
    const auto version = stringMember(entry, QLatin1String("version"));
    return version && !version->isEmpty();
}

qint64 lastAssistantContextTokens(const QString& path)
{
    const auto tail = detail::readClaudeTail(path, kContextTokensWindow);
    if (!tail)
        return 0;
    // JSON may be written with or without a blank after the colon, so both spellings are searched.
    static const QList<QByteArray> assistantMarkers{QByteArrayLiteral("\"type\":\"assistant\""),
                                                    QByteArrayLiteral("\"type\": \"assistant\"")};
    std::optional<QByteArrayView> lastAssistantLine;
    // Returning true moves on to the line before and false stops, so the line found is the newest.
    // It is kept as a view, so tail has to outlive it.
    detail::forEachLineBackwards(tail->bytes, [&](QByteArrayView line) {
        if (!lineContainsAnyMarker(assistantMarkers, line))
            return true;
        lastAssistantLine = line;
        return false;
    });
    if (!lastAssistantLine)
        return 0;
    // Only this one line is tried: when it does not parse or has no usage, the answer is 0 and no
    // older line is asked.
    const auto entry = detail::parseJsonObjectLine(*lastAssistantLine);
    if (!entry)
        return 0;
    const QJsonValue message = entry->value(QLatin1String("message"));
    const QJsonValue usage = message.toObject().value(QLatin1String("usage"));
    if (!message.isObject() || !usage.isObject())
        return 0;
    return detail::claudeContextTokens(usage.toObject());
}

// Adds fresh input, input read from the cache and input written to it; output tokens are left out.
// Counts of 10, 2000 and 300 give 2310.
qint64 detail::claudeContextTokens(const QJsonObject& usage)
{
    qint64 tokens = 0;
    for (const char* key : {"input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"})
        tokens = addTokenCounts(tokens, tokenCountMember(usage, QLatin1String(key)));
    return tokens;
}

}  // namespace ConversationReader
