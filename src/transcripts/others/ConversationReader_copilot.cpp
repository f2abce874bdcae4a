/*
 * Turns the Copilot session logs under the home folder into conversation records.
 * readCopilotConversations walks the session directory, settles on one log per entry, drops logs
 * not changed after the cutoff and hands the rest to parseCopilotEvents. The parser reads a log
 * through two windows: a small head for the working folder, and a large tail for the last prompt,
 * last reply, token counts and model. Whether a session is active, completed or idle then follows
 * from the parsed flags together with the time since the log last changed.
 */
#include "transcripts/others/CopilotSessions.h"

#include "platform/DirectoryListing.h"
#include "platform/FileWindow.h"
#include "platform/OwnedFile.h"
#include "platform/Paths.h"
#include "platform/TextUtil.h"
#include "transcripts/ConversationInfo.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/JsonLines.h"
#include "transcripts/Liveness.h"
#include "transcripts/ProjectIdentity.h"
#include "transcripts/TextCleaner.h"

#include <QFile>
#include <QFileInfo>

namespace ConversationReader {
namespace {

using detail::integerMember;
using detail::stringMember;

constexpr qint64 kHeadBytes = 4'096;
// A longer log is judged by its end alone: prompts, replies and token counts further back are not
// seen.
constexpr qint64 kTailBytes = 500'000;
// What the views and the mirror show of a prompt; a long one would stay whole in its record.
constexpr qsizetype kCopilotPromptLength = 200;

enum class EventKind { user, assistant, other };

// The first of the three keys that holds a string decides, even when its value is none of the
// known ones. {"role":"user","type":"message"} gives user, while {"role":"system","type":"user"}
// gives other because "type" is no longer looked at.
EventKind eventKind(const QJsonObject& event)
{
    QString kind;
    for (const char* key : {"role", "type", "event"}) {
        const QJsonValue value = event.value(QLatin1String(key));
        if (value.isString()) {
            kind = value.toString();
            break;
        }
    }
    if (kind == QLatin1String("user") || kind == QLatin1String("userPromptSubmitted")
        || kind == QLatin1String("user_message"))
        return EventKind::user;
    if (kind == QLatin1String("assistant") || kind == QLatin1String("model") || kind == QLatin1String("response"))
        return EventKind::assistant;
    return EventKind::other;
}

// The head's last line is usually cut: it fails to parse and is passed over.
std::optional<QString> headWorkingFolder(const QByteArray& head)
{
    std::optional<QString> found;
    detail::forEachLine(head, [&](QByteArrayView line) {
        const auto object = line.isEmpty() ? std::nullopt : detail::parseJsonObjectLine(line);
        if (!object)
            return true;
        found = stringMember(*object, QLatin1String("cwd"));
        if (!found)
            found = stringMember(object->value(QLatin1String("payload")).toObject(), QLatin1String("cwd"));
        // Returning false ends the walk, so the first line with a folder wins. An empty string
        // also counts as found, which is why copilotProjectName tests for emptiness again.
        return !found;
    });
    return found;
}

void raiseTo(qint64& count, const QJsonObject& usage, QLatin1String key)
{
    // Keeps the highest figure seen instead of a sum: events reporting 900, 1500 and 1200 leave
    // 1500.
    count = std::max(count, detail::tokenCountMember(usage, key));
}

}  // namespace

QString copilotSessionStateDirectory()
{
    return Paths::home(QStringLiteral(".copilot/session-state"));
}

// Tries the possible shapes in a fixed order: "text", "content" as a string, "content" as an array
// of parts, then the same search inside a nested "message". An array whose parts carry no text
// yields an empty string, not an absent one, so "message" is not tried after it.
std::optional<QString> copilotEventText(const QJsonObject& event)
{
    if (event.isEmpty())
        return std::nullopt;
    const QJsonValue text = event.value(QLatin1String("text"));
    if (text.isString())
        return text.toString();
    const QJsonValue content = event.value(QLatin1String("content"));
    if (content.isString())
        return content.toString();
    if (detail::isArrayOfObjects(content)) {
        QStringList parts;
        for (const QJsonValue& part : content.toArray()) {
            const QJsonValue partText = part.toObject().value(QLatin1String("text"));
            if (partText.isString())
                parts << partText.toString();
        }
        return parts.join(QLatin1Char(' '));
    }
    const QJsonValue message = event.value(QLatin1String("message"));
    if (message.isObject())
        return copilotEventText(message.toObject());
    return std::nullopt;
}

CopilotParseResult parseCopilotEvents(const QString& path)
{
    CopilotParseResult result;
    QFile file;
    // Failures return what has been gathered so far: nothing when the log cannot be opened, and
    // the working folder alone when the tail cannot be read.
    if (!OwnedFile::openRegular(file, path))
        return result;
    result.cwd = headWorkingFolder(file.read(kHeadBytes));

    // The window starts after its first line feed, so a character cut at its edge costs nothing.
    const qint64 size = file.size();
    // A log of 600,000 bytes is read from offset 100,000; one of 500,000 bytes or fewer is read
    // from its start.
    const qint64 offset = size >= kTailBytes ? size - kTailBytes : 0;
    const auto window = FileWindow::read(file, offset, kTailBytes);
    closeFileHandleIgnoringError(file);
    if (!window)
        return result;

    // Which kind of event last set the tool flag decides whether the turn is over.
    enum class Setter { none, user, assistantWithoutTool, assistantWithTool };
    Setter setter = Setter::none;
    detail::forEachLine(*window, [&](QByteArrayView line) {
        const auto event = line.isEmpty() ? std::nullopt : detail::parseJsonObjectLine(line);
        if (!event)
            return true;
        const EventKind kind = eventKind(*event);
        if (kind == EventKind::user) {
            // A prompt that cleans to nothing changes neither the stored prompt nor the turn
            // state, so the last one with real text stays.
            if (const auto cleaned = cleanText(copilotEventText(*event))) {
                result.user = TextUtil::firstCharacters(*cleaned, kCopilotPromptLength);
                const QJsonValue milliseconds = event->value(QLatin1String("timestamp"));
                // A numeric "timestamp" is taken as milliseconds; otherwise "ts" is taken as whole
                // seconds. 1700000000000 in the first and 1700000000 in the second name the same
                // instant.
                if (milliseconds.isDouble())
                    result.lastUserMessageTime = QDateTime::fromMSecsSinceEpoch(qint64(milliseconds.toDouble()), Qt::UTC);
                else if (const auto seconds = integerMember(*event, QLatin1String("ts")))
                    result.lastUserMessageTime = QDateTime::fromSecsSinceEpoch(*seconds, Qt::UTC);
                result.lastHadToolUse = false;
                setter = Setter::user;
            }
        } else if (kind == EventKind::assistant) {
            if (const auto cleaned = cleanText(copilotEventText(*event)))
                result.assistant = cleaned;
            const QJsonValue content = event->value(QLatin1String("content"));
            // Only an array can show whether a tool was called, so a reply with plain string
            // content leaves the flag and the setter as they were. One tool part among several is
            // enough to mark the whole reply.
            if (detail::isArrayOfObjects(content)) {
                bool tool = false;
                for (const QJsonValue& part : content.toArray()) {
                    const QString type = part.toObject().value(QLatin1String("type")).toString();
                    tool = tool || type == QLatin1String("tool_use") || type == QLatin1String("function_call");
                }
                result.lastHadToolUse = tool;
                setter = tool ? Setter::assistantWithTool : Setter::assistantWithoutTool;
            }
        }
        // Usage and model are taken from events of every kind, including those that are neither
        // prompt nor reply.
        const QJsonValue usage = event->value(QLatin1String("usage"));
        if (usage.isObject()) {
            raiseTo(result.inputTokens, usage.toObject(), QLatin1String("input_tokens"));
            raiseTo(result.outputTokens, usage.toObject(), QLatin1String("output_tokens"));
            raiseTo(result.cachedInputTokens, usage.toObject(), QLatin1String("cache_read_input_tokens"));
        }
        if (const auto model = stringMember(*event, QLatin1String("model")))
            result.modelName = model;
        return true;
    });
    // After a prompt (or with no reply that said either way) the quiet time decides instead.
    result.isDone = setter == Setter::assistantWithoutTool;
    return result;
}

QString copilotProjectName(const CopilotParseResult& result, const QString& fallback)
{
    if (result.cwd && !result.cwd->isEmpty()) {
        const QString name = projectDisplayName(result.cwd);
        // projectDisplayName may answer with this placeholder; the caller's fallback, the entry
        // name, tells sessions apart better.
        if (name != QLatin1String("Unknown"))
            return name;
    }
    return fallback;
}

QList<ConversationInfo> readCopilotConversations(const QDateTime& cutoff, const QDateTime& now)
{
    const QString root = copilotSessionStateDirectory();
    const auto entries = DirectoryListing::names(root);
    if (!entries)
        return {};
    QList<ConversationInfo> records;
    for (const QString& entry : *entries) {
        const QString entryPath = root + QLatin1Char('/') + entry;
        QString log;
        // A session is either a folder holding events.jsonl or a .jsonl file directly in the root;
        // other entries are passed over.
        if (QFileInfo(entryPath).isDir()) {
            log = entryPath + QStringLiteral("/events.jsonl");
            if (!QFileInfo::exists(log))
                continue;
        } else if (entry.endsWith(QLatin1String(".jsonl"))) {
            log = entryPath;
        } else {
            continue;
        }
        const auto attributes = currentFileAttributes(log);
        // The date is checked before parsing, so old logs cost no read. A log changed exactly at
        // the cutoff is left out.
        if (!attributes || !attributes->modificationDate.isValid() || !(attributes->modificationDate > cutoff))
            continue;
        const CopilotParseResult parsed = parseCopilotEvents(log);
        if (!parsed.user && !parsed.assistant)
            continue;

        const double quiet = double(attributes->modificationDate.msecsTo(now)) / 1000.0;
        // Silence ends a turn only when no tool call is pending: a tool may run for long without
        // writing, so such a session stays active however quiet it is.
        const bool finished = parsed.isDone || (!parsed.lastHadToolUse && quiet > kQuietReply);
        const SessionState state = !finished                    ? SessionState::active
                                   : quiet <= kRecentlyFinished ? SessionState::completed
                                                                : SessionState::idle;
        // The entry name supplies the session id, cut to eight characters, and the branch is
        // looked up only when the log named a working folder.
        records << ConversationInfo{
            .projectName = copilotProjectName(parsed, entry),
            .projectPath = parsed.cwd.value_or(QString()),
            .lastUserMessage = parsed.user,
            .lastAssistantMessage = parsed.assistant,
            .sessionFile = log,
            .sessionId = TextUtil::firstCharacters(entry, 8),
            .lastModified = attributes->modificationDate,
            .branchName = parsed.cwd ? gitBranchName(*parsed.cwd) : std::nullopt,
            .state = state,
            .agentType = AgentType::copilot,
            .lastMsgType = finished ? QStringLiteral("done") : QStringLiteral("working"),
            .lastUserMessageTime = parsed.lastUserMessageTime,
            .inputTokens = parsed.inputTokens,
            .outputTokens = parsed.outputTokens,
            .cacheReadTokens = parsed.cachedInputTokens,
            .modelName = parsed.modelName,
        };
    }
    return records;
}

}  // namespace ConversationReader
