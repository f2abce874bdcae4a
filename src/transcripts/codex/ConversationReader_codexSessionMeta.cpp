#include "transcripts/codex/CodexRollouts.h"

#include "shared/SessionIds.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/FileCache.h"
#include "transcripts/JsonLines.h"
#include "transcripts/codex/CodexInternal.h"

#include <QFile>

namespace ConversationReader {
namespace {

using namespace detail;

FileCache<CodexSessionMeta>& metaCache()
{
    static FileCache<CodexSessionMeta> cache(16 << 20);  // 20,000 rollouts
    return cache;
}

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

CodexSessionMeta metaFromSessionRecord(const QJsonObject& record, const QJsonObject& payload)
{
    CodexSessionMeta meta;
    meta.fullThreadId = stringMember(payload, QLatin1String("id"));
    meta.cwd = stringMember(payload, QLatin1String("cwd"));
    meta.originator = stringMember(payload, QLatin1String("originator"));
    meta.agentNickname = stringMember(payload, QLatin1String("agent_nickname"));

    const QJsonValue source = payload.value(QLatin1String("source"));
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

    meta.startedAt = payload.value(QLatin1String("timestamp")).isString()
                         ? dateMember(payload, QLatin1String("timestamp"))
                         : dateMember(record, QLatin1String("timestamp"));
    return meta;
}

// The head facts of rollouts whose metadata was read last, for their message parse.
FileCache<CodexHeadFacts>& headFactsCache()
{
    static FileCache<CodexHeadFacts> cache(16 << 20);
    return cache;
}

struct HeadRead {
    CodexSessionMeta meta;
    CodexHeadFacts facts;
};

// The session metadata and the message parse's head facts, from one read and one decoding of
// the head: its first record is the longest of the rollout, instructions and all.
HeadRead readRolloutHead(QFileDevice& file)
{
    const QByteArray head = readCodexHead(file);
    HeadRead read;
    read.facts.opening = openingOf(head);
    std::optional<CodexSessionMeta> found;
    std::optional<QString> turnContextCwd;
    bool metadataSettled = false;
    forEachLine(head, [&](QByteArrayView line) {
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
    if (stamp) {
        if (auto cached = metaCache().findCurrent(path, *stamp))
            return cached;
    }

    QFile* const file = rollout.open();
    if (!file)
        return std::make_shared<const CodexSessionMeta>();
    HeadRead read = readRolloutHead(*file);
    if (!stamp)
        return std::make_shared<const CodexSessionMeta>(std::move(read.meta));
    const qint64 factsBytes = textBytes(read.facts.metadata.cwd) + textBytes(read.facts.metadata.originator)
        + qint64(sizeof(CodexHeadFacts));
    headFactsCache().store(path, {*stamp, std::move(read.facts)}, factsBytes);
    const qint64 bytes = metaBytes(read.meta);
    return metaCache().store(path, {*stamp, std::move(read.meta)}, bytes);
}

std::shared_ptr<const CodexHeadFacts> detail::rememberedCodexHeadFacts(const QString& path, const FileStamp& stamp)
{
    return headFactsCache().findCurrent(path, stamp);
}

namespace detail {

void resetCodexMetaCache()
{
    metaCache().clear();
    headFactsCache().clear();
}

}  // namespace detail
}  // namespace ConversationReader
