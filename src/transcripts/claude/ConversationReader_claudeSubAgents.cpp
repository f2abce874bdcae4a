#include "transcripts/claude/ClaudeTranscripts.h"

#include "platform/Clock.h"
#include "platform/DirectoryListing.h"
#include "transcripts/ConversationInfo.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/Liveness.h"
#include "transcripts/claude/ClaudeInternal.h"

namespace ConversationReader {
namespace {

constexpr double kRunningAge = 30.0;
constexpr double kListedAge = 300.0;

}  // namespace

QList<SubAgentInfo> readClaudeSubAgents(const QString& projectDirectory, const QString& sessionId,
                                        const std::optional<QDateTime>& since, const std::shared_ptr<Clock>& clock)
{
    if (!detail::isSafeSessionId(sessionId))
        return {};
    QString directory = projectDirectory;
    if (!directory.endsWith(QLatin1Char('/')))
        directory += QLatin1Char('/');
    directory += sessionId + QStringLiteral("/subagents");
    const auto names = DirectoryListing::names(directory);
    if (!names)
        return {};
    const QDateTime now = detail::clockOrSystem(clock).now();

    QList<SubAgentInfo> agents;
    for (const QString& name : *names) {
        if (!name.endsWith(QLatin1String(".meta.json")))
            continue;
        const QString metadataPath = directory + QLatin1Char('/') + name;
        const auto createdAt = detail::fileCreationDate(metadataPath);
        if (!createdAt)
            continue;
        // Sub-agents started before the latest prompt belong to earlier turns.
        if (since && *createdAt < *since)
            continue;
        const auto metadata = detail::readJsonObjectFile(metadataPath);
        if (!metadata)
            continue;

        SubAgentInfo agent;
        agent.createdAt = *createdAt;
        const QJsonValue agentType = metadata->value(QLatin1String("agentType"));
        agent.agentType = agentType.isString() ? agentType.toString() : QStringLiteral("unknown");
        agent.description = metadata->value(QLatin1String("description")).toString();

        const QString transcriptPath = directory + QLatin1Char('/')
            + QString(name).replace(QLatin1String(".meta.json"), QLatin1String(".jsonl"));
        const auto transcript = currentFileAttributes(transcriptPath);
        if (!transcript)
            continue;
        const double age = double(transcript->modificationDate.msecsTo(now)) / 1000.0;
        if (age > kListedAge)
            continue;
        // Newer versions mark the end in the metadata; older ones only stop writing.
        const bool finished = metadata->value(QLatin1String("finished")).toBool(false);
        agent.isRunning = !finished && age < kRunningAge;
        if (!agent.isRunning)
            agent.finishedAt = transcript->modificationDate;
        agent.contextTokens = lastAssistantContextTokens(transcriptPath);
        agents << agent;
    }
    return agents;
}

}  // namespace ConversationReader
