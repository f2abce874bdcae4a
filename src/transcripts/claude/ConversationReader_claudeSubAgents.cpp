/*
 * Lists the sub-agents of a session from its "subagents" folder. Each ".meta.json" there gives the
 * type, the description and the start, and the ".jsonl" of the same name gives the age, which
 * decides whether the agent is listed and whether it counts as running. Metadata and token counts
 * are cached under the stamps of their own files, so a repeated pass mainly compares stamps and
 * dates.
 */
#include "transcripts/claude/ClaudeTranscripts.h"

#include "platform/Clock.h"
#include "transcripts/ConversationInfo.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/Liveness.h"
#include "transcripts/ReadDependencies.h"
#include "transcripts/TranscriptListing.h"
#include "transcripts/claude/ClaudeInternal.h"

#include <QJsonValue>

namespace ConversationReader {
namespace {

// In seconds since the sub-agent's transcript was last written: under 30 it may count as running,
// and past 300 it is no longer listed.
constexpr double kRunningAge = 30.0;
constexpr double kListedAge = 300.0;
// 4 MiB, given to each of the two caches separately.
constexpr qint64 kSubAgentCacheBytes = 4 << 20;

/// What a sub-agent's ".meta.json" says, with the file's birth time.
struct SubAgentMetadata {
    QDateTime createdAt;
    QString agentType;
    QString description;
    bool finished = false;
};

// Gives nothing when the file has no usable date or does not hold a JSON object; the listing then
// leaves the sub-agent out.
std::optional<SubAgentMetadata> readSubAgentMetadata(const QString& path)
{
    const auto createdAt = detail::fileCreationDate(path);
    if (!createdAt)
        return std::nullopt;
    const auto metadata = detail::readJsonObjectFile(path);
    if (!metadata)
        return std::nullopt;
    // A missing or non-string type becomes "unknown", while a missing description becomes an empty
    // string, so the agent is still listed.
    const QJsonValue agentType = metadata->value(QLatin1String("agentType"));
    return SubAgentMetadata{
        .createdAt = *createdAt,
        .agentType = agentType.isString() ? agentType.toString() : QStringLiteral("unknown"),
        .description = metadata->value(QLatin1String("description")).toString(),
        // Newer versions mark the end in the metadata; older ones only stop writing.
        .finished = metadata->value(QLatin1String("finished")).toBool(false),
    };
}

detail::FileCache<std::optional<SubAgentMetadata>>& metadataCache()
{
    // Made on first use and shared by later calls, so answers last from one pass to the next until
    // resetClaudeSubAgentCaches clears them.
    static detail::FileCache<std::optional<SubAgentMetadata>> cache(kSubAgentCacheBytes);
    return cache;
}

detail::FileCache<qint64>& contextTokensCache()
{
    static detail::FileCache<qint64> cache(kSubAgentCacheBytes);
    return cache;
}

std::optional<SubAgentMetadata> cachedSubAgentMetadata(const QString& path)
{
    // Only the two texts are counted as the cost; absent metadata costs nothing beyond what the
    // cache itself may count.
    const auto cost = [](const std::optional<SubAgentMetadata>& metadata) {
        return metadata ? detail::textBytes(metadata->agentType) + detail::textBytes(metadata->description) : 0;
    };
    return *metadataCache().readThrough(path, detail::fileStamp(path), [&] { return readSubAgentMetadata(path); }, cost);
}

// Takes attributes the caller has already read, so the stamp costs no second look at the file.
qint64 cachedContextTokens(const QString& transcriptPath, const FileAttributes& attributes)
{
    return *contextTokensCache().readThrough(
        transcriptPath, detail::fileStamp(attributes), [&] { return lastAssistantContextTokens(transcriptPath); },
        [](qint64) { return qint64(0); });
}

}  // namespace

QList<SubAgentInfo> readClaudeSubAgents(const QString& projectDirectory, const QString& sessionId,
                                        const std::optional<QDateTime>& since, const std::shared_ptr<Clock>& clock)
{
    // The id becomes part of a path below, so it is checked before it is joined.
    if (!detail::isSafeSessionId(sessionId))
        return {};
    QString directory = projectDirectory;
    if (!directory.endsWith(QLatin1Char('/')))
        directory += QLatin1Char('/');
    directory += sessionId + QStringLiteral("/subagents");
    // Listed again only once its entries changed: every pass asks this of every recent session.
    const auto names = detail::cachedFolderNames(directory);
    if (!names)
        return {};
    // Read once, so that the agents of one listing are all measured against the same moment.
    const QDateTime now = detail::clockOrSystem(clock).now();

    QList<SubAgentInfo> agents;
    for (const QString& name : *names) {
        // The metadata files drive the listing: a transcript without one is not reported.
        if (!name.endsWith(QLatin1String(".meta.json")))
            continue;
        const QString metadataPath = directory + QLatin1Char('/') + name;
        const auto metadata = cachedSubAgentMetadata(metadataPath);
        // Sub-agents started before the latest prompt belong to earlier turns.
        if (!metadata || (since && metadata->createdAt < *since))
            continue;

        const QString transcriptPath = directory + QLatin1Char('/')
            + QString(name).replace(QLatin1String(".meta.json"), QLatin1String(".jsonl"));
        const auto transcript = currentFileAttributes(transcriptPath);
        // Metadata whose transcript is not there, or cannot be looked up, is passed over, since
        // there is no age to judge by.
        if (!transcript)
            continue;
        const double age = double(transcript->modificationDate.msecsTo(now)) / 1000.0;
        detail::noteAge(age, now);
        if (age > kListedAge)
            continue;
        SubAgentInfo agent;
        agent.createdAt = metadata->createdAt;
        agent.agentType = metadata->agentType;
        agent.description = metadata->description;
        // Unfinished and written 12 s ago means running; unfinished but silent for 45 s means
        // stopped, with the last write as its end; at 301 s the check above has already dropped
        // it. A finished mark ends it at once.
        agent.isRunning = !metadata->finished && age < kRunningAge;
        if (!agent.isRunning)
            agent.finishedAt = transcript->modificationDate;
        agent.contextTokens = cachedContextTokens(transcriptPath, *transcript);
        agents << agent;
    }
    return agents;
}

void detail::resetClaudeSubAgentCaches()
{
    metadataCache().clear();
    contextTokensCache().clear();
}

}  // namespace ConversationReader
