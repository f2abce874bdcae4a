#include "transcripts/claude/ClaudeTranscripts.h"

#include "platform/DirectoryListing.h"
#include "platform/FileWindow.h"
#include "platform/RegularFile.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/FileCache.h"
#include "transcripts/JsonLines.h"
#include "transcripts/JsonScan.h"
#include "transcripts/Liveness.h"
#include "transcripts/MarkerSearch.h"
#include "transcripts/PlainTimestamp.h"
#include "transcripts/TextCleaner.h"
#include "transcripts/claude/ClaudeInternal.h"

#include <QSet>
#include <QVarLengthArray>

#include <algorithm>

namespace ConversationReader {
namespace {

// Newer versions write each sub-agent to "<session>/subagents/agent-<id>.jsonl" beside its
// metadata, and none of its rows to the session's own transcript.
QSet<QString> subAgentFileIds(const QString& transcriptPath)
{
    QStringView folder = transcriptPath;
    if (folder.endsWith(QLatin1String(".jsonl")))
        folder.chop(6);
    QSet<QString> ids;
    for (const QString& name : DirectoryListing::names(folder + QLatin1String("/subagents")).value_or(QStringList()))
        if (name.startsWith(QLatin1String("agent-")) && name.endsWith(QLatin1String(".meta.json")))
            ids.insert(name.mid(6, name.size() - 6 - 10));
    return ids;
}

constexpr qint64 kMessageWindow = 500'000;

using detail::ClaudeParseState;
using detail::JsonScan;

struct WindowParse {
    ParsedMessages record;
    ClaudeParseState state;
    QSet<QString> sidechainAgents;
};

// The stop and sidechain markers of a line, found in one pass over it.
constexpr quint32 kStopGroup = 1u << 0;
constexpr quint32 kSidechainGroup = 1u << 1;

const detail::MarkerSearch& lineMarkerSearch()
{
    static const detail::MarkerSearch search({detail::claudeStopMarkers(), detail::claudeSidechainMarkers()});
    return search;
}

// An entry's time as parseClaudeTimestamp reads its decoded member: the agent's own form is
// read from the bytes as written, which spares decoding it on nearly every line.
bool takeTime(JsonScan& value, std::optional<QDateTime>& into)
{
    if (const std::optional<QByteArrayView> raw = value.string()) {
        into = detail::plainUtcTimestamp(*raw);
        if (!into) {
            if (const std::optional<QString> text = JsonScan::decode(*raw))
                into = detail::parseClaudeTimestamp(*text);
        }
    }
    return value.ok();
}

// A user entry of nothing but tool results, read in place: every tool call of a turn is
// answered by one, often far longer than the rest of the turn, so decoding each whole would cost
// most of a parse.
struct ToolResults {
    std::optional<QDateTime> time;
    /// The results' "tool_use_id" strings as written: only a permission request waiting asks
    /// for them, so they are decoded then.
    QVarLengthArray<QByteArrayView, 4> rawToolUseIds;

    [[nodiscard]] bool answers(const std::optional<QString>& requestId) const
    {
        return requestId && std::any_of(rawToolUseIds.cbegin(), rawToolUseIds.cend(), [&](QByteArrayView raw) {
                   return JsonScan::decode(raw) == requestId;
               });
    }
};

bool isFlagSet(QByteArrayView key, JsonScan& value)
{
    return (key == "isSidechain"_bytes || key == "isMeta"_bytes || key == "isVisibleInTranscriptOnly"_bytes || key == "isCompactSummary"_bytes)
        && value.peek() == 't';
}

// Whether the line is one entry of `type`, read in place, with `member` reading its other
// members; false for a sidechain, meta or transcript-only entry and for a key written with
// escapes, which only the full parse reads right.
template <typename Member>
bool readsAsEntry(QByteArrayView line, QByteArrayView type, Member&& member)
{
    bool typed = false;
    JsonScan scan(line);
    const bool read = scan.object([&](QByteArrayView key, JsonScan& value) {
        if (key.contains('\\') || isFlagSet(key, value))
            return false;
        if (key == "type"_bytes) {
            typed = value.string() == type;
            return typed && value.ok();
        }
        return member(key, value);
    });
    return read && scan.finished() && typed;
}

// Absent for any other line, and for one the full parse would pass over or read otherwise: a
// sidechain, meta or transcript-only entry, a key written with escapes.
std::optional<ToolResults> scanToolResults(QByteArrayView line)
{
    ToolResults results;
    const auto readBlock = [&](JsonScan& block) {
        bool toolResult = false;
        std::optional<QByteArrayView> id;
        const bool read = block.peek() == '{' && block.object([&](QByteArrayView key, JsonScan& value) {
            if (key == "type"_bytes)
                toolResult = value.string() == "tool_result"_bytes;
            else if (key == "tool_use_id"_bytes)
                id = value.string();
            else
                return !key.contains('\\') && value.skip();
            return value.ok();
        });
        if (id)
            results.rawToolUseIds.append(*id);
        return read && toolResult;
    };
    bool onlyToolResults = false;
    const auto readMessage = [&](QByteArrayView key, JsonScan& value) {
        if (key != "content"_bytes)
            return !key.contains('\\') && value.skip();
        onlyToolResults = value.peek() == '[' && value.array(readBlock);
        return onlyToolResults;
    };
    const bool read = readsAsEntry(line, "user", [&](QByteArrayView key, JsonScan& value) {
        if (key == "timestamp"_bytes)
            return takeTime(value, results.time);
        if (key == "message"_bytes)
            return value.peek() == '{' && value.object(readMessage);
        return value.skip();
    });
    if (!read || !onlyToolResults)
        return std::nullopt;
    return results;
}

using Decoder = std::optional<QString> (*)(QByteArrayView);

// The string value decoded into `into`; false for one whose escapes do not decode. Any other
// value is passed over and leaves `into` empty, as the decoded JSON reads it.
bool decodeInto(const std::optional<QByteArrayView>& raw, const JsonScan& value, QString& into, Decoder decode)
{
    if (!raw)
        return value.ok();
    const std::optional<QString> decoded = decode(*raw);
    if (decoded)
        into = *decoded;
    return decoded.has_value() && value.ok();
}

bool takeText(JsonScan& value, QString& into, Decoder decode = &JsonScan::decode)
{
    const std::optional<QByteArrayView> raw = value.string();
    return decodeInto(raw, value, into, decode);
}

// As takeText, but a string without escapes is its own text: its bytes are kept, undecoded.
bool takePlainText(JsonScan& value, QString& into, QByteArrayView& plain)
{
    const std::optional<QByteArrayView> raw = value.string();
    if (raw && !raw->contains('\\')) {
        plain = *raw;
        return value.ok();
    }
    return decodeInto(raw, value, into, &JsonScan::decode);
}

// Whether a string value decodes as takeText would decode it, without keeping the text; any other
// value is passed over.
bool stringDecodes(JsonScan& value)
{
    const std::optional<QByteArrayView> raw = value.string();
    return (!raw || !raw->contains('\\') || JsonScan::decode(*raw)) && value.ok();
}

// A token count as tokenCountMember reads it.
bool takeTokenCount(JsonScan& value, qint64& into)
{
    if (const std::optional<double> number = value.number())
        into = detail::tokenCount(*number);
    return value.ok();
}

bool readAssistantUsage(JsonScan& usage, detail::ClaudeAssistantEntry::Usage& into)
{
    detail::MembersSeen members;
    return usage.peek() == '{' && usage.object([&](QByteArrayView key, JsonScan& value) {
        static constexpr QByteArrayView kKeys[]{"input_tokens", "output_tokens", "cache_read_input_tokens",
                                                "cache_creation_input_tokens"};
        qint64* const counts[]{&into.input, &into.output, &into.cacheRead, &into.cacheCreation};
        for (int i = 0; i < int(std::size(kKeys)); ++i)
            if (key == kKeys[i])
                return members.first(i) && takeTokenCount(value, *counts[i]);
        return !key.contains('\\') && value.skip();
    });
}

// The first of "file_path", "path" and "command" that is a text, as the decoded input reads it.
bool readToolTarget(JsonScan& input, QString& target)
{
    if (input.peek() != '{')
        return input.skip();
    static constexpr QByteArrayView kKeys[]{"file_path", "path", "command"};
    std::optional<QString> found[std::size(kKeys)];
    detail::MembersSeen members;
    const bool read = input.object([&](QByteArrayView key, JsonScan& value) {
        for (int i = 0; i < int(std::size(kKeys)); ++i) {
            if (key != kKeys[i])
                continue;
            if (!members.first(i))
                return false;
            if (value.peek() != '"')
                return value.skip();
            found[i].emplace();
            return takeText(value, *found[i]);
        }
        return !key.contains('\\') && value.skip();
    });
    for (const std::optional<QString>& text : found)
        if (text) {
            target = *text;
            break;
        }
    return read;
}

bool readAssistantBlock(JsonScan& block, detail::ClaudeAssistantEntry::Blocks& blocks)
{
    using Block = detail::ClaudeAssistantEntry::Block;
    Block read;
    QByteArrayView type;
    detail::MembersSeen members;
    const bool scanned = block.peek() == '{' && block.object([&](QByteArrayView key, JsonScan& value) {
        if (key == "type"_bytes) {
            type = value.string().value_or(QByteArrayView());
            return members.first(0) && value.ok();
        }
        if (key == "text"_bytes)
            return members.first(1) && takePlainText(value, read.text, read.plainText);
        if (key == "name"_bytes)
            return members.first(2) && takeText(value, read.name, &JsonScan::decodeRepeated);
        // Only an access request keeps its call's id, and those are left to the decoder.
        if (key == "id"_bytes)
            return members.first(3) && stringDecodes(value);
        if (key == "input"_bytes)
            return members.first(4) && readToolTarget(value, read.target);
        return !key.contains('\\') && value.skip();
    });
    // An access request's summary is built from the decoded input.
    if (!scanned || read.name == QLatin1String("mcp__computer-use__request_access"))
        return false;
    if (type == "text"_bytes)
        blocks.append({.kind = Block::Kind::text, .text = read.text, .plainText = read.plainText});
    else if (type == "tool_use"_bytes)
        blocks.append({.kind = Block::Kind::toolUse, .name = read.name, .target = read.target});
    else
        blocks.append(Block{});
    return true;
}

void parseLine(QByteArrayView line, WindowParse& parse)
{
    if (line.isEmpty())
        return;
    const quint32 found = lineMarkerSearch().find(line);
    // A stop-hook summary is itself a "system" entry: it counts before the bookkeeping filter drops it.
    if (found & kStopGroup) {
        parse.record.lastMsgType = QStringLiteral("done");
        parse.record.claudeStopHookConfirmed = true;
        parse.state.hadToolUse = false;
    }
    const detail::ClaudeTypeMarkers markers = detail::scanClaudeTypeMarkers(line);
    if (markers.bookkeeping)
        return;
    if (found & kSidechainGroup) {
        if (const auto entry = detail::parseJsonObjectLine(line)) {
            const QJsonValue agentId = entry->value(QLatin1String("agentId"));
            if (agentId.isString())
                parse.sidechainAgents.insert(agentId.toString());
        }
        return;
    }
    if (!markers.role)
        return;
    // Each in-place read takes only its own entry type, so the markers spare the others a try.
    if (markers.user) {
        if (const auto results = scanToolResults(line)) {
            if (results->time)
                parse.record.lastActivityTimestamp = results->time;
            detail::applyClaudeToolResults(results->answers(parse.record.permissionRequestId), parse.record,
                                           parse.state);
            return;
        }
        if (auto prompt = detail::scanClaudePromptLine(line)) {
            if (prompt->time)
                parse.record.lastActivityTimestamp = prompt->time;
            detail::applyClaudeUserPrompt(std::move(*prompt), parse.record, parse.state);
            return;
        }
    }
    if (markers.assistant) {
        if (auto assistant = detail::scanClaudeAssistantLine(line)) {
            if (assistant->time)
                parse.record.lastActivityTimestamp = assistant->time;
            detail::applyClaudeAssistantEntry(std::move(assistant->entry), parse.record, parse.state);
            return;
        }
    }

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
    const auto time = detail::parseClaudeTimestamp(entry.value(QLatin1String("timestamp")));
    if (time)
        parse.record.lastActivityTimestamp = time;
    if (type == QLatin1String("user"))
        detail::applyClaudeUserEntry(entry, time, parse.record, parse.state);
    else if (type == QLatin1String("assistant"))
        detail::applyClaudeAssistantEntry(entry, parse.record, parse.state);
}

void feed(WindowParse& parse, QByteArrayView bytes)
{
    detail::forEachLine(bytes, [&](QByteArrayView line) {
        parseLine(line, parse);
        return true;
    });
    detail::settleClaudeReply(parse.record, parse.state);
}

// What the lines before a late start leave that no later line overwrites, found without decoding
// the lines that hold a prompt or a reply: those are only told apart by the plain texts the agent
// writes for what they could set.
struct EarlierLines {
    bool stopConfirmed = false;
    QSet<QString> sidechainAgents;
    bool usage = false;
    bool model = false;
    bool effort = false;
    bool compacted = false;
    bool skill = false;
    bool command = false;
};

struct EarlierText {
    QByteArrayView text;
    bool EarlierLines::*found;
};

// Texts that set something a later line may leave alone, in the order of their search groups
// after the stop and sidechain markers. The model's is the ninth group, which shares the stop
// markers' bucket of the search: a parse from a late start has mostly seen both, and then
// neither is looked for.
constexpr EarlierText kEarlierTexts[]{
    {"effort", &EarlierLines::effort},
    {"Set model", &EarlierLines::effort},
    {"ompacted", &EarlierLines::compacted},
    {"Base directory for this skill", &EarlierLines::skill},
    {"<command-name>", &EarlierLines::command},
    {"\"usage\"", &EarlierLines::usage},
    {"\"model\"", &EarlierLines::model},
};
// After the stop and sidechain groups, as in lineMarkerSearch.
constexpr quint32 textGroup(qsizetype index)
{
    return 1u << (index + 2);
}

constexpr quint32 textGroupOf(bool EarlierLines::*found)
{
    quint32 groups = 0;
    for (qsizetype i = 0; i < qsizetype(std::size(kEarlierTexts)); ++i)
        if (kEarlierTexts[i].found == found)
            groups |= textGroup(i);
    return groups;
}

const detail::MarkerSearch& earlierTextSearch()
{
    static const detail::MarkerSearch search([] {
        QList<QList<QByteArray>> groups{detail::claudeStopMarkers(), detail::claudeSidechainMarkers()};
        for (const EarlierText& text : kEarlierTexts)
            groups.append({text.text.toByteArray()});
        return groups;
    }());
    return search;
}

// `late` is the parse from the start on: what it set itself needs no looking for.
EarlierLines skimEarlierLines(QByteArrayView bytes, const WindowParse& late)
{
    EarlierLines earlier;
    // No marker spans a line feed, so one search of all the lines answers for each of them: one
    // stop summary settles it, and most transcripts hold none of the other texts at all. Only
    // those found are looked for line by line, in the lines a parse would decode.
    quint32 wanted = ~0u;
    if (late.record.claudeStopHookConfirmed)
        wanted &= ~kStopGroup;
    if (late.state.tokensSet)
        wanted &= ~textGroupOf(&EarlierLines::usage);
    if (late.state.modelSet)
        wanted &= ~textGroupOf(&EarlierLines::model);
    const quint32 found = earlierTextSearch().find(bytes, wanted);
    earlier.stopConfirmed = found & kStopGroup;
    const bool anySidechain = found & kSidechainGroup;
    QVarLengthArray<EarlierText, std::size(kEarlierTexts)> present;
    for (qsizetype i = 0; i < qsizetype(std::size(kEarlierTexts)); ++i)
        if (found & textGroup(i))
            present.append(kEarlierTexts[i]);
    if (!anySidechain && present.isEmpty())
        return earlier;
    WindowParse sidechains;
    detail::forEachLine(bytes, [&](QByteArrayView line) {
        // The same gates as parseLine, in the same order.
        const detail::ClaudeTypeMarkers markers = detail::scanClaudeTypeMarkers(line);
        if (markers.bookkeeping)
            return true;
        if (anySidechain && lineMarkerSearch().find(line, kSidechainGroup)) {
            parseLine(line, sidechains);
            return true;
        }
        if (!markers.role)
            return true;
        for (const EarlierText& text : present)
            earlier.*text.found = earlier.*text.found || line.contains(text.text);
        return true;
    });
    earlier.sidechainAgents = std::move(sidechains.sidechainAgents);
    return earlier;
}

// Whether a parse from a late start answers as one of the whole window would.
bool standsForWhole(const WindowParse& late, const EarlierLines& earlier)
{
    const ClaudeParseState& state = late.state;
    return state.promptWithTime && !state.skillExpansion && !earlier.skill && (state.tokensSet || !earlier.usage)
        && (state.modelSet || !earlier.model) && (state.effortSet || !earlier.effort)
        && (late.record.sawCompactedMarker || !earlier.compacted);
}

// The first tail parsed when no prompt is seen near the end: an ordinary turn or two.
constexpr qsizetype kFirstTail = 16 * 1024;

struct TailParse {
    WindowParse parse;
    bool resumable = true;  ///< holds the state a whole parse would leave for an append
};

// Where the last line that looks like a prompt starts (a user entry that carries no tool
// result), looked for within the last `within` bytes; 0 when none does. Only a guess at where
// the deciding lines begin: the parse from there still has to stand for the whole.
qsizetype lastPromptStart(QByteArrayView lines, qsizetype within)
{
    constexpr quint32 kUserEntry = 1u << 0;
    static const detail::MarkerSearch userEntry({{"\"type\":\"user\"", "\"type\": \"user\""}, {"\"tool_result\""}});
    const qsizetype limit = std::max<qsizetype>(0, lines.size() - within);
    for (qsizetype end = lines.size() - 1; end > limit;) {
        const qsizetype start = detail::lastLineFeedBefore(lines, end) + 1;
        if (userEntry.find(lines.sliced(start, end - start)) == kUserEntry)
            return start;
        end = start - 1;
    }
    return 0;
}

// The parse from `start` on when it answers as the parse of all `lines` would.
std::optional<TailParse> parseFrom(QByteArrayView lines, qsizetype start)
{
    TailParse late;
    feed(late.parse, lines.sliced(start));
    if (!late.parse.state.promptWithTime)
        return std::nullopt;
    EarlierLines earlier = skimEarlierLines(lines.first(start), late.parse);
    if (!standsForWhole(late.parse, earlier))
        return std::nullopt;
    late.parse.record.claudeStopHookConfirmed = late.parse.record.claudeStopHookConfirmed || earlier.stopConfirmed;
    late.parse.sidechainAgents.unite(earlier.sidechainAgents);
    // A command named earlier waits for its skill, which an append may bring.
    late.resumable = !earlier.command;
    return late;
}

// The parse of `lines` (whole lines), decoding only its last lines where they decide every
// answer: most of a transcript is finished turns its last prompt overwrites. The first try
// starts at the last prompt; after that the tail grows fourfold until it decides, up to the
// whole window.
TailParse parseDecidingTail(QByteArrayView lines)
{
    qsizetype tried = lines.size();
    if (const qsizetype prompt = lastPromptStart(lines, 4 * kFirstTail); prompt > 0) {
        if (auto late = parseFrom(lines, prompt))
            return std::move(*late);
        tried = prompt;
    }
    for (qsizetype tail = kFirstTail; tail < lines.size(); tail *= 4) {
        const qsizetype start = lines.indexOf('\n', lines.size() - tail) + 1;
        if (start >= tried)
            continue;
        if (auto late = parseFrom(lines, start))
            return std::move(*late);
        tried = start;
    }
    TailParse whole;
    feed(whole.parse, lines);
    return whole;
}

// Where a read of a whole transcript stopped: an append is read from there on, while the file
// still fits the window (a longer one is read as its last window every time).
struct MessagesResume {
    WindowParse parse;  ///< after the last complete line
    quint64 offset = 0;  ///< just past that line's line feed
    /// Whether the lines read so far hold the interrupt text; absent once a read skipped the
    /// search, which only a parse that ends in a working turn needs.
    std::optional<bool> sawInterruptText = false;
    detail::FileOpening opening;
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
    return qint64(sizeof(MessagesResume)) + detail::textBytes(resume.parse.record.user)
        + detail::textBytes(resume.parse.record.assistant) + 1024;
}

// Looked for in every byte of the window: one vector pass, where a plain substring search costs
// as much as the rest of the parse.
bool holdsInterruptText(QByteArrayView bytes)
{
    static const detail::MarkerSearch search({{QByteArrayLiteral("[Request interrupted")}});
    return search.find(bytes) != 0;
}

struct WindowRead {
    WindowParse parse;
    bool mayHoldInterruptText = false;  ///< false only where the window surely holds none
    qint64 fileSize = 0;
};

// Whether the window may hold the interrupt text, asked of the bytes only when the parse ends in
// a working turn; `resume` learns what this read found of its whole lines.
bool mayHoldInterruptText(const WindowParse& parse, MessagesResume& resume, QByteArrayView whole,
                          QByteArrayView unfinished)
{
    if (parse.record.lastMsgType != QLatin1String("working")) {
        if (resume.sawInterruptText != true)
            resume.sawInterruptText.reset();
        return false;
    }
    if (resume.sawInterruptText)
        resume.sawInterruptText = *resume.sawInterruptText || holdsInterruptText(whole);
    // Unknown for earlier lines: the tail probe, which looks for the text itself, decides.
    return resume.sawInterruptText.value_or(true) || holdsInterruptText(unfinished);
}

// The bytes of the last window read on this thread: a pass reads thousands of transcripts, each
// into the same room.
QByteArray& windowBuffer()
{
    thread_local QByteArray buffer;
    return buffer;
}

// What a whole transcript read earlier gained since, from where that read stopped; absent when
// it is no longer the file that read saw, or too long to be read whole.
std::optional<QByteArray> readAppended(const QString& path, const MessagesResume& earlier)
{
    const std::optional<RegularFile> file = RegularFile::open(path);
    if (!file || file->size() > kMessageWindow || !detail::continuesRead(*file, earlier.opening, earlier.offset))
        return std::nullopt;
    return file->readFrom(qint64(earlier.offset));
}

// Whether bytes read from a file of `size` bytes are of the file as `stamp` says it is: answers
// found in them are kept for that state only.
bool readsAs(const std::optional<detail::FileStamp>& stamp, qint64 size)
{
    return stamp && stamp->size == quint64(size);
}

// The parse of the transcript's last window; the window starts at a line start and decodes
// leniently, so a character cut at its edge never costs the parse.
std::optional<WindowRead> readWindow(const QString& path, const std::optional<detail::FileStamp>& stamp)
{
    MessagesResume resume;
    QByteArrayView view;
    qint64 size = 0;
    std::optional<QByteArray> appended;
    if (const auto entry = resumeCache().find(path); entry && (appended = readAppended(path, *entry->value))) {
        resume = *entry->value;
        view = *appended;
        size = qint64(resume.offset) + appended->size();
        if (readsAs(stamp, size)) {
            detail::rememberTailEnding(path, *stamp, view, detail::TailBytes::newestLines);
            detail::keepWorkingFolderAfterAppend(path, entry->stamp, *stamp);
        }
    } else {
        const auto window = FileWindow::readTailInto(path, kMessageWindow, windowBuffer());
        if (!window)
            return std::nullopt;
        view = window->bytes;
        size = window->fileSize;
        resume.opening = detail::openingOf(view);
        // The recent pass asks these of every transcript it parses, of these very bytes.
        if (readsAs(stamp, size)) {
            detail::rememberTailEnding(path, *stamp, view, detail::TailBytes::window);
            if (window->offset == 0)
                detail::rememberWorkingFolder(path, *stamp, view);
        }
    }
    const bool resumed = appended.has_value();
    const bool whole = size <= kMessageWindow;
    const qsizetype complete = view.lastIndexOf('\n') + 1;
    bool resumable = true;
    if (resumed) {
        feed(resume.parse, view.first(complete));
    } else {
        TailParse tail = parseDecidingTail(view.first(complete));
        resume.parse = std::move(tail.parse);
        resumable = tail.resumable;
    }
    WindowRead read{resume.parse, false, size};
    feed(read.parse, view.sliced(complete));
    read.mayHoldInterruptText = mayHoldInterruptText(read.parse, resume, view.first(complete), view.sliced(complete));
    resume.offset += quint64(complete);
    if (whole && stamp && resumable) {
        const qint64 cost = resumeBytes(resume);
        resumeCache().store(path, {*stamp, std::move(resume)}, cost);
    }
    else {
        resumeCache().remove(path);
    }
    return read;
}

}  // namespace

std::optional<detail::ScannedClaudeAssistant> detail::scanClaudeAssistantLine(QByteArrayView line)
{
    if (!scansAsDecoded(line))
        return std::nullopt;
    ScannedClaudeAssistant scanned;
    ClaudeAssistantEntry& entry = scanned.entry;
    detail::MembersSeen messageMembers;
    bool contentRead = false;
    const auto readMessage = [&](QByteArrayView key, JsonScan& value) {
        if (key == "content"_bytes) {
            contentRead = messageMembers.first(0) && value.peek() == '['
                && value.array([&](JsonScan& block) { return readAssistantBlock(block, entry.blocks); });
            return contentRead;
        }
        // Emplaced from a value: clang 14 takes the nested record, whose members have
        // initializers, for one that cannot be made without arguments.
        if (key == "usage"_bytes)
            return messageMembers.first(1) && readAssistantUsage(value, entry.usage.emplace(ClaudeAssistantEntry::Usage{}));
        if (key == "model"_bytes)
            return messageMembers.first(2) && value.peek() == '"'
                && takeText(value, entry.model, &JsonScan::decodeRepeated) && entry.model != QLatin1String("<synthetic>");
        if (key == "stop_reason"_bytes)
            return messageMembers.first(3) && value.peek() == '"'
                && takeText(value, entry.stopReason.emplace(), &JsonScan::decodeRepeated);
        return !key.contains('\\') && value.skip();
    };
    detail::MembersSeen members;
    const bool read = readsAsEntry(line, "assistant", [&](QByteArrayView key, JsonScan& value) {
        if (key == "timestamp"_bytes)
            return members.first(0) && takeTime(value, scanned.time);
        if (key == "message"_bytes)
            return members.first(1) && value.peek() == '{' && value.object(readMessage);
        if (key == "error"_bytes || key == "apiErrorStatus"_bytes)
            return false;
        return value.skip();
    });
    if (!read || !contentRead || !entry.stopReason)
        return std::nullopt;
    entry.hasContent = true;
    return scanned;
}

std::optional<detail::ScannedClaudePrompt> detail::scanClaudePromptLine(QByteArrayView line)
{
    if (!scansAsDecoded(line))
        return std::nullopt;
    ScannedClaudePrompt scanned;
    std::optional<QString> content;
    detail::MembersSeen messageMembers;
    const auto readMessage = [&](QByteArrayView key, JsonScan& value) {
        if (key.contains('\\'))
            return false;
        if (key != "content"_bytes)
            return value.skip();
        // Blocks are read by the decoder, which knows their many kinds.
        if (!messageMembers.first(0) || value.peek() == '[')
            return false;
        if (value.peek() != '"')
            return value.skip();
        return takeText(value, content.emplace());
    };
    detail::MembersSeen members;
    bool messageRead = false;
    const bool read = readsAsEntry(line, "user", [&](QByteArrayView key, JsonScan& value) {
        if (key == "timestamp"_bytes)
            return members.first(0) && takeTime(value, scanned.time);
        if (key == "message"_bytes) {
            messageRead = members.first(1) && value.peek() == '{' && value.object(readMessage);
            return messageRead;
        }
        return value.skip();
    });
    if (!read || !messageRead)
        return std::nullopt;
    std::optional<QString> cleaned = cleanText(content);
    if (isCleanedAutomaticContinueText(cleaned))
        return std::nullopt;
    if (content && !isSystemPromptText(*content)) {
        scanned.text = std::move(content);
        scanned.cleaned = std::move(cleaned);
    }
    return scanned;
}

bool detail::isPlainAssistantEntry(QByteArrayView line)
{
    const auto readMessage = [](QByteArrayView key, JsonScan& value) {
        if (key.contains('\\'))
            return false;
        if (key != "model"_bytes)
            return value.skip();
        const auto model = value.string();
        return !(model && (model->contains('\\') || *model == "<synthetic>"_bytes)) && value.ok();
    };
    return readsAsEntry(line, "assistant", [&](QByteArrayView key, JsonScan& value) {
        if (key == "message"_bytes && value.peek() == '{')
            return value.object(readMessage);
        return value.skip();
    });
}

namespace {

enum class SubAgentFiles : bool { none, lookedFor };

ParsedMessages parseMessages(const QString& path, const std::optional<QDateTime>& knownModificationDate,
                             qint64 knownFileSize, bool readAttributes, SubAgentFiles subAgentFiles)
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
    if (record.lastMsgType == QLatin1String("working") && window->mayHoldInterruptText
        && claudeTranscriptEndsInterrupted(path)) {
        record.user = QStringLiteral("[Request interrupted by user]");
        record.assistant.reset();
        record.lastToolUse.reset();
        record.lastMsgType = QStringLiteral("done");
        parse.state.lastEntryIsUser = true;
        parse.state.hadToolUse = false;
    }
    if (subAgentFiles == SubAgentFiles::lookedFor)
        parse.sidechainAgents.unite(subAgentFileIds(path));
    record.subagentCount = parse.sidechainAgents.size();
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

}  // namespace

ParsedMessages parseClaudeMessages(const QString& path, const std::optional<QDateTime>& knownModificationDate,
                                   qint64 knownFileSize, bool readAttributes)
{
    return parseMessages(path, knownModificationDate, knownFileSize, readAttributes, SubAgentFiles::lookedFor);
}

ParsedMessages detail::parseListedClaudeMessages(const QString& path, const QDateTime& modifiedAt, qint64 size,
                                                 bool hasSessionFolder)
{
    return parseMessages(path, modifiedAt, size, false,
                         hasSessionFolder ? SubAgentFiles::lookedFor : SubAgentFiles::none);
}

namespace detail {

void resetClaudeMessageResumes()
{
    resumeCache().clear();
}

}  // namespace detail
}  // namespace ConversationReader
