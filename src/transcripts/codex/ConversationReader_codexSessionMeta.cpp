#include "transcripts/codex/CodexRollouts.h"

#include "shared/SessionIds.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/FileCache.h"
#include "transcripts/JsonLines.h"
#include "transcripts/PlainTimestamp.h"
#include "transcripts/codex/CodexInternal.h"
#include "transcripts/codex/CodexRecordView.h"


#include <array>
#include <utility>

namespace ConversationReader {
namespace {

using namespace detail;

qint64 metaBytes(const CodexSessionMeta& meta)
{
    return textBytes(meta.fullThreadId) + textBytes(meta.cwd) + textBytes(meta.originator)
        + textBytes(meta.parentSessionId) + textBytes(meta.agentNickname) + textBytes(meta.agentRole);
}

std::optional<QDateTime> dateMember(const QJsonObject& object, QLatin1String key)
{
    const auto text = stringMember(object, key);
    return text ? parseInternetDateTime(*text) : std::nullopt;
}

// The record older Codex versions start a rollout with.
CodexSessionMeta metaFromStartRecord(const QJsonObject& record)
{
    return CodexSessionMeta{
        .fullThreadId = stringMember(record, QLatin1String("id")),
        .cwd = stringMember(record, QLatin1String("cwd")),
        .originator = QStringLiteral("codex-tui"),
        .parentSessionId = std::nullopt,
        .agentNickname = std::nullopt,
        // The start record names the model, and that is what the role shows for these rollouts.
        .agentRole = nonEmptyStringMember(record, QLatin1String("model")),
        .startedAt = dateMember(record, QLatin1String("ts")),
    };
}

// The members of a session record that its metadata is made of, decoded.
struct SessionFields {
    std::optional<QString> id;
    std::optional<QString> cwd;
    std::optional<QString> originator;
    std::optional<QString> agentNickname;
    QJsonValue source;
    /// The payload's timestamp where it is a string, else the record's.
    std::optional<QDateTime> startedAt;
};

CodexSessionMeta metaFromSessionFields(const SessionFields& fields)
{
    CodexSessionMeta meta;
    meta.fullThreadId = fields.id;
    meta.cwd = fields.cwd;
    meta.originator = fields.originator;
    meta.agentNickname = fields.agentNickname;

    const QJsonValue& source = fields.source;
    if (source.isObject()) {
        const QJsonValue subagent = source.toObject().value(QLatin1String("subagent"));
        const QJsonValue spawn = subagent.toObject().value(QLatin1String("thread_spawn"));
        if (subagent.isObject() && spawn.isObject()) {
            const QJsonObject thread = spawn.toObject();
            if (auto parent = nonEmptyStringMember(thread, QLatin1String("parent_thread_id")))
                meta.parentSessionId =
                    parent->contains(QLatin1Char('-')) ? *parent : SessionIds::compactSessionId(*parent);
            if (!meta.agentNickname)
                meta.agentNickname = stringMember(thread, QLatin1String("agent_nickname"));
            meta.agentRole = stringMember(thread, QLatin1String("agent_role"));
        } else if (subagent.isString() && !subagent.toString().isEmpty()) {
            meta.agentRole = subagent.toString();
            if (!meta.agentNickname)
                meta.agentNickname = subagent.toString();
        }
    }

    meta.startedAt = fields.startedAt;
    return meta;
}

CodexSessionMeta metaFromSessionRecord(const QJsonObject& record, const QJsonObject& payload)
{
    const std::optional<QString> payloadTime = stringMember(payload, QLatin1String("timestamp"));
    const std::optional<QString> time = payloadTime ? payloadTime : stringMember(record, QLatin1String("timestamp"));
    return metaFromSessionFields({
        .id = stringMember(payload, QLatin1String("id")),
        .cwd = stringMember(payload, QLatin1String("cwd")),
        .originator = stringMember(payload, QLatin1String("originator")),
        .agentNickname = stringMember(payload, QLatin1String("agent_nickname")),
        .source = payload.value(QLatin1String("source")),
        .startedAt = time ? parseInternetDateTime(*time) : std::nullopt,
    });
}

struct HeadRead {
    CodexSessionMeta meta;
    CodexHeadFacts facts;  ///< for the message parse that follows
};

// What each rollout's head said, metadata and head facts in one entry: a cold pass stores and
// looks up one entry per rollout for both.
FileCache<HeadRead>& headCache()
{
    static FileCache<HeadRead> cache(32 << 20);  // 20,000 rollouts
    return cache;
}

qint64 headReadBytes(const HeadRead& read)
{
    // The facts' texts are mostly the metadata's own, shared.
    return metaBytes(read.meta) + qint64(sizeof(HeadRead));
}

// A session record's members as JSON text where they are written, read in place.
struct SessionRecordText {
    enum Member { id, cwd, originator, agentNickname, source, timestamp, instructions, kMembers };
    std::array<std::optional<QByteArrayView>, kMembers> payload{};
    std::optional<QByteArrayView> type;
    std::optional<QByteArrayView> recordTime;
};

// The record read in place as the head's decoder reads it, which passes over the instructions;
// false for the older start record and wherever the decoder could read it otherwise: a key of
// the record or its payload written twice or with escapes, a payload that is not an object.
bool scanSessionRecordText(QByteArrayView line, SessionRecordText& text)
{
    static constexpr QByteArrayView kKeys[SessionRecordText::kMembers]{
        "id", "cwd", "originator", "agent_nickname", "source", "timestamp", "base_instructions"};
    MembersSeen recordKeys;
    MembersSeen payloadKeys;
    const auto payloadMember = [&](QByteArrayView key, JsonScan& value) {
        if (hasBackslash(key))
            return false;
        for (int i = 0; i < SessionRecordText::kMembers; ++i) {
            if (key == kKeys[i])
                return payloadKeys.first(i) && (text.payload[i] = value.raw()).has_value();
        }
        return value.skip();
    };
    JsonScan scan(line);
    const bool read = scan.object([&](QByteArrayView key, JsonScan& value) {
        if (hasBackslash(key) || key == "dir"_bytes || key == "kind"_bytes)
            return false;
        if (key == "type"_bytes)
            return recordKeys.first(0) && (text.type = value.raw()).has_value();
        if (key == "timestamp"_bytes)
            return recordKeys.first(1) && (text.recordTime = value.raw()).has_value();
        if (key != "payload"_bytes)
            return value.skip();
        return recordKeys.first(2) && value.peek() == '{' && value.object(payloadMember);
    });
    return read && scan.finished() && text.type == QByteArrayView("\"session_meta\"");
}

// Valid UTF-8 without control characters outside the instructions: what the decoder reads of it.
bool scansAsDecodedBesides(QByteArrayView line, const std::optional<QByteArrayView>& instructions)
{
    if (!instructions)
        return scansAsDecoded(line);
    const qsizetype from = instructions->data() - line.data();
    return scansAsDecoded(line.first(from)) && scansAsDecoded(line.sliced(from + instructions->size()));
}

bool isString(const std::optional<QByteArrayView>& text)
{
    return text && text->front() == '"';
}

// A member decoded if it is a string, absent for another value; false when its escapes do not
// decode.
bool decodeString(const std::optional<QByteArrayView>& text, std::optional<QString>& into,
                  std::optional<QString> (*decode)(QByteArrayView) = &JsonScan::decode)
{
    if (!isString(text))
        return true;
    into = decode(text->sliced(1, text->size() - 2));
    return into.has_value();
}

// Whether a member's escapes decode, as decodeString has it, without decoding one that has none.
bool decodes(const std::optional<QByteArrayView>& text)
{
    return !isString(text) || !hasBackslash(*text)
        || JsonScan::decode(text->sliced(1, text->size() - 2)).has_value();
}

// A string member's time as parseInternetDateTime reads it decoded: the agent's own form is
// read from the bytes as written.
std::optional<QDateTime> timeOf(const std::optional<QByteArrayView>& text)
{
    if (!isString(text))
        return std::nullopt;
    const QByteArrayView inside = text->sliced(1, text->size() - 2);
    if (auto plain = plainUtcTimestamp(inside))
        return plain;
    const std::optional<QString> decoded = JsonScan::decode(inside);
    return decoded ? parseInternetDateTime(*decoded) : std::nullopt;
}

// The session record that opens almost every rollout, read in place: decoding it costs many
// times the scan, even without its instructions. Absent where the decoder has to read the line.
std::optional<HeadRead> scanSessionRecord(QByteArrayView line)
{
    using Member = SessionRecordText::Member;
    SessionRecordText text;
    if (!scanSessionRecordText(line, text) || !scansAsDecodedBesides(line, text.payload[Member::instructions]))
        return std::nullopt;
    SessionFields fields;
    const bool decoded = decodeString(text.payload[Member::id], fields.id)
                         && decodeString(text.payload[Member::cwd], fields.cwd)
                         && decodeString(text.payload[Member::originator], fields.originator,
                                         &JsonScan::decodeRepeated)
                         && decodeString(text.payload[Member::agentNickname], fields.agentNickname)
                         && decodes(text.payload[Member::timestamp]) && decodes(text.recordTime);
    if (!decoded)
        return std::nullopt;
    const std::optional<QByteArrayView>& payloadTime = text.payload[Member::timestamp];
    fields.startedAt = timeOf(isString(payloadTime) ? payloadTime : text.recordTime);
    // Only a source object names a sub-agent; it is small, and rare enough to decode.
    if (const auto& source = text.payload[Member::source]; source && source->front() == '{') {
        const auto object = parseJsonObjectLine(*source);
        if (!object)
            return std::nullopt;
        fields.source = *object;
    }
    HeadRead read;
    read.facts.metadata = {.cwd = fields.cwd, .originator = fields.originator};
    read.meta = metaFromSessionFields(fields);
    return read;
}

// The session metadata and the message parse's head facts, from one read and one decoding of
// the head: its first record is the longest of the rollout, instructions and all.
HeadRead readRolloutHead(const RegularFile& file)
{
    RolloutReadRoom room(RolloutReadRoom::head);
    const QByteArrayView head = readCodexHead(file, room.bytes());
    HeadRead read;
    read.facts.opening = openingOf(head);
    std::optional<CodexSessionMeta> found;
    std::optional<QString> turnContextCwd;
    bool metadataSettled = false;
    bool firstLine = true;
    forEachLine(head, [&](QByteArrayView line) {
        if (std::exchange(firstLine, false)) {
            if (auto scanned = scanSessionRecord(line)) {
                found = std::move(scanned->meta);
                read.facts.metadata = std::move(scanned->facts.metadata);
                return false;
            }
        }
        const auto record = parseCodexHeadLine(line);
        if (!record)
            return true;
        metadataSettled = metadataSettled || takeCodexHeadRecord(*record, read.facts.metadata);
        if (found)
            return !metadataSettled;
        if (record->value(QLatin1String("dir")).toString() == QLatin1String("meta")
            && record->value(QLatin1String("kind")).toString() == QLatin1String("session_start")) {
            found = metaFromStartRecord(*record);
            return !metadataSettled;
        }
        const QString type = record->value(QLatin1String("type")).toString();
        const QJsonValue payload = record->value(QLatin1String("payload"));
        if (type == QLatin1String("session_meta") && payload.isObject()) {
            found = metaFromSessionRecord(*record, payload.toObject());
            return !metadataSettled;
        }
        if (type == QLatin1String("turn_context") && !turnContextCwd && payload.isObject())
            turnContextCwd = stringMember(payload.toObject(), QLatin1String("cwd"));
        return true;
    });
    if (found)
        read.meta = std::move(*found);
    else
        read.meta.cwd = turnContextCwd;
    return read;
}

}  // namespace

CodexSessionMeta parseCodexSessionMeta(const QString& path)
{
    RolloutFile rollout(path);
    return *detail::parseCodexSessionMeta(rollout, fileStamp(path));
}

std::shared_ptr<const CodexSessionMeta> detail::parseCodexSessionMeta(RolloutFile& rollout,
                                                                     const std::optional<FileStamp>& stamp)
{
    const QString& path = rollout.path();
    std::shared_ptr<const HeadRead> head = stamp ? headCache().findCurrent(path, *stamp) : nullptr;
    if (!head) {
        const RegularFile* const file = rollout.open();
        if (!file)
            return std::make_shared<const CodexSessionMeta>();
        HeadRead read = readRolloutHead(*file);
        const qint64 bytes = headReadBytes(read);
        head = stamp ? headCache().store(path, {*stamp, std::move(read)}, bytes)
                     : std::make_shared<const HeadRead>(std::move(read));
    }
    rollout.keepHeadFacts({head, &head->facts});
    return {head, &head->meta};
}

std::shared_ptr<const CodexHeadFacts> detail::rememberedCodexHeadFacts(const QString& path, const FileStamp& stamp)
{
    const auto cached = headCache().findCurrent(path, stamp);
    return cached ? std::shared_ptr<const CodexHeadFacts>(cached, &cached->facts) : nullptr;
}

namespace detail {

void resetCodexMetaCache()
{
    headCache().clear();
}

}  // namespace detail
}  // namespace ConversationReader
