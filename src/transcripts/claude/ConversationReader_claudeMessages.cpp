#include "transcripts/claude/ClaudeTranscripts.h"

#include "platform/DirectoryListing.h"
#include "platform/FileWindow.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/FileCache.h"
#include "transcripts/JsonLines.h"
#include "transcripts/Liveness.h"
#include "transcripts/claude/ClaudeInternal.h"

#include <QFile>
#include <QSet>

namespace ConversationReader {
namespace {

// Newer versions write each sub-agent to "<session>/subagents/agent-<id>.jsonl" beside its
// metadata, and none of its rows to the session's own transcript.
QSet<QString> subAgentFileIds(const QString& transcriptPath)
{
    QString folder = transcriptPath;
    if (folder.endsWith(QLatin1String(".jsonl")))
        folder.chop(6);
    QSet<QString> ids;
    for (const QString& name : DirectoryListing::names(folder + QStringLiteral("/subagents")).value_or(QStringList()))
        if (name.startsWith(QLatin1String("agent-")) && name.endsWith(QLatin1String(".meta.json")))
            ids.insert(name.mid(6, name.size() - 6 - 10));
    return ids;
}

constexpr qint64 kMessageWindow = 500'000;

using detail::ClaudeParseState;

struct WindowParse {
    ParsedMessages record;
    ClaudeParseState state;
    QSet<QString> sidechainAgents;
};

void parseLine(QByteArrayView line, WindowParse& parse)
{
    if (line.isEmpty())
        return;
    // A stop-hook summary is itself a "system" entry: it counts before the bookkeeping filter drops it.
    if (lineContainsAnyMarker(detail::claudeStopMarkers(), line)) {
        parse.record.lastMsgType = QStringLiteral("done");
        parse.record.claudeStopHookConfirmed = true;
        parse.state.hadToolUse = false;
    }
    const detail::ClaudeTypeMarkers markers = detail::scanClaudeTypeMarkers(line);
    if (markers.bookkeeping)
        return;
    if (lineContainsAnyMarker(detail::claudeSidechainMarkers(), line)) {
        if (const auto entry = detail::parseJsonObjectLine(line)) {
            const QJsonValue agentId = entry->value(QLatin1String("agentId"));
            if (agentId.isString())
                parse.sidechainAgents.insert(agentId.toString());
        }
        return;
    }
    if (!markers.role)
        return;

    const auto parsed = detail::parseJsonObjectLine(line);
    if (!parsed)
        return;
    const QJsonObject& entry = *parsed;
    if (entry.value(QLatin1String("isSidechain")) == QJsonValue(true))
        return;
    if (isSyntheticOrMetaEntry(entry) || isTranscriptOnlyEntry(entry))
        return;
    const QString type = entry.value(QLatin1String("type")).toString();
    if (claudeSkippedEntryTypes().contains(type))
        return;
    if (const auto time = detail::parseClaudeTimestamp(entry.value(QLatin1String("timestamp"))))
        parse.record.lastActivityTimestamp = time;
    if (type == QLatin1String("user"))
        detail::applyClaudeUserEntry(entry, parse.record, parse.state);
    else if (type == QLatin1String("assistant"))
        detail::applyClaudeAssistantEntry(entry, parse.record, parse.state);
}

void feed(WindowParse& parse, QByteArrayView bytes)
{
    detail::forEachLine(bytes, [&](QByteArrayView line) {
        parseLine(line, parse);
        return true;
    });
}

// Where a read of a whole transcript stopped: an append is read from there on, while the file
// still fits the window (a longer one is read as its last window every time).
struct MessagesResume {
    WindowParse parse;  ///< after the last complete line
    quint64 offset = 0;  ///< just past that line's line feed
    bool sawInterruptText = false;
    QByteArray opening;
};

detail::FileCache<MessagesResume>& resumeCache()
{
    // Sized for 10,000 growing transcripts (some kilobytes of parse state each): an append to a
    // transcript whose resume point was evicted reads the whole file again.
    static detail::FileCache<MessagesResume> cache(64 << 20);
    return cache;
}

qint64 resumeBytes(const MessagesResume& resume)
{
    return qint64(sizeof(MessagesResume)) + resume.opening.size() + detail::textBytes(resume.parse.record.user)
        + detail::textBytes(resume.parse.record.assistant) + 1024;
}

const QByteArray kInterruptText = QByteArrayLiteral("[Request interrupted");

struct WindowRead {
    WindowParse parse;
    bool sawInterruptText = false;
    qint64 fileSize = 0;
};

// The parse of the transcript's last window; the window starts at a line start and decodes
// leniently, so a character cut at its edge never costs the parse.
std::optional<WindowRead> readWindow(const QString& path, const std::optional<detail::FileStamp>& stamp)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const qint64 size = file.size();
    const bool whole = size <= kMessageWindow;
    MessagesResume resume;
    QByteArray bytes;
    auto entry = whole ? resumeCache().find(path) : std::nullopt;
    if (entry && detail::continuesRead(file, entry->value->opening, entry->value->offset)) {
        resume = *entry->value;
        bytes = file.readAll();
    } else {
        const qint64 offset = std::max<qint64>(0, size - kMessageWindow);
        auto window = FileWindow::read(file, offset, size - offset);
        if (!window) {
            closeFileHandleIgnoringError(file);
            return std::nullopt;
        }
        bytes = std::move(*window);
        resume.opening = bytes.left(detail::kOpeningBytes);
    }
    closeFileHandleIgnoringError(file);

    const QByteArrayView view(bytes);
    const qsizetype complete = view.lastIndexOf('\n') + 1;
    feed(resume.parse, view.first(complete));
    resume.sawInterruptText = resume.sawInterruptText || view.first(complete).contains(kInterruptText);
    WindowRead read{resume.parse, resume.sawInterruptText || view.sliced(complete).contains(kInterruptText), size};
    feed(read.parse, view.sliced(complete));
    resume.offset += quint64(complete);
    if (whole && stamp) {
        const qint64 cost = resumeBytes(resume);
        resumeCache().store(path, {*stamp, std::move(resume)}, cost);
    }
    else {
        resumeCache().remove(path);
    }
    return read;
}

}  // namespace

ParsedMessages parseClaudeMessages(const QString& path, const std::optional<QDateTime>& knownModificationDate,
                                   qint64 knownFileSize, bool readAttributes)
{
    std::optional<QDateTime> modifiedAt;
    quint64 fileSize = 0;
    bool sizeKnown = false;
    if (knownModificationDate && !readAttributes) {
        modifiedAt = knownModificationDate;
        fileSize = quint64(std::max<qint64>(0, knownFileSize));
        sizeKnown = true;
    } else if (const auto attributes = currentFileAttributes(path)) {
        modifiedAt = attributes->modificationDate;
        fileSize = quint64(attributes->size);
        sizeKnown = true;
    }

    if (modifiedAt && sizeKnown) {
        if (auto cached = detail::parsedMessagesCache().findCurrent(path, {*modifiedAt, fileSize}))
            return std::move(*cached);
    }

    const std::optional<detail::FileStamp> stamp
        = modifiedAt && sizeKnown ? std::optional<detail::FileStamp>({*modifiedAt, fileSize}) : std::nullopt;
    auto window = readWindow(path, stamp);
    if (!window)
        return {};
    WindowParse& parse = window->parse;

    ParsedMessages& record = parse.record;
    if (record.lastMsgType == QLatin1String("working") && window->sawInterruptText
        && claudeTranscriptEndsInterrupted(path)) {
        record.user = QStringLiteral("[Request interrupted by user]");
        record.assistant.reset();
        record.lastToolUse.reset();
        record.lastMsgType = QStringLiteral("done");
        parse.state.lastEntryIsUser = true;
        parse.state.hadToolUse = false;
    }
    record.subagentCount = parse.sidechainAgents.unite(subAgentFileIds(path)).size();
    record.lastEntryIsUser = parse.state.lastEntryIsUser;
    record.lastAssistantHadToolUse = parse.state.hadToolUse;
    if (!record.user && !record.assistant)
        record.lastMsgType = QStringLiteral("done");

    // Of a longer file only a window that shows a reply (with its prompt, or finished) is trusted.
    const bool wholeFile = window->fileSize <= kMessageWindow;
    const bool trusted = wholeFile || (record.user && record.assistant)
        || (!record.user && record.assistant && record.lastMsgType == QLatin1String("done"));
    return detail::storeParsedMessages(trusted ? record : ParsedMessages{}, path, modifiedAt, fileSize, !sizeKnown);
}

namespace detail {

void resetClaudeMessageResumes()
{
    resumeCache().clear();
}

}  // namespace detail
}  // namespace ConversationReader
