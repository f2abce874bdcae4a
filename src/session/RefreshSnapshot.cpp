/*
 * Reads ahead what a merge will ask for, so that the merge can decide from memory.
 * gatherRefreshSnapshot goes over the fresh and the published records and calls the RefreshProbes
 * functions, which standard() binds to the real file and process readers. Transcript tails and
 * Codex metadata are stored by file path and read once per path and pass. LivenessFacts::from then
 * boils a snapshot down to the open transcripts and the agents seen running lately.
 */
#include "session/RefreshSnapshot.h"

#include "platform/ProcessTable.h"
#include "session/SessionInternal.h"
#include "session/TranscriptNames.h"
#include "transcripts/Liveness.h"
#include "transcripts/claude/ClaudeTranscripts.h"

namespace {

using SessionInternal::kAgentRunningWindowSecs;

// A pass reuses a process listing this young.
constexpr std::chrono::milliseconds kRefreshProcessListingMaxAge{5000};

ClaudeTailFacts readClaudeTail(const ConversationInfo& conversation)
{
    // Only the probes the merge can ask for this record are paid for.
    const QString& path = conversation.sessionFile;
    // Probes that are not run leave their defaults. A "working" record whose last entry is not the
    // user's gets only the interruption check, while a "done" one whose last entry is the user's
    // gets all four.
    ClaudeTailFacts facts;
    if (conversation.lastMsgType == QLatin1String("done"))
        facts.stopConfirmed = ConversationReader::claudeTailHasStopConfirmation(path);
    if (conversation.lastMsgType == QLatin1String("working") || conversation.lastEntryIsUser)
        facts.endsInterrupted = ConversationReader::claudeTranscriptEndsInterrupted(path);
    if (conversation.lastEntryIsUser) {
        facts.thinking = ConversationReader::transcriptTailHasThinking(path);
        facts.openByProcess = ConversationReader::isFileOpenByProcess(path);
    }
    return facts;
}

void addFacts(RefreshSnapshot& snapshot, const ConversationInfo& conversation, const RefreshProbes& probes)
{
    const QString& path = conversation.sessionFile;
    if (path.isEmpty())
        return;
    // The first record with a path decides which probes run for it. The fresh list is added before
    // the published one, so the fresh state wins.
    if (conversation.agentType == AgentType::claude && !snapshot.claudeTails.contains(path))
        snapshot.claudeTails.insert(path, probes.claudeTail(conversation));
    // One metadata read per rollout and pass, however many records share it.
    if (conversation.agentType == AgentType::codex && !snapshot.codexMetas.contains(path))
        snapshot.codexMetas.insert(path, probes.codexMeta(path));
}

}  // namespace

RefreshProbes RefreshProbes::standard()
{
    return {
        .claudeTail = &readClaudeTail,
        .codexMeta = &ConversationReader::parseCodexSessionMeta,
        .fileDate = [](const QString& path) -> std::optional<QDateTime> {
            if (const auto attributes = ConversationReader::currentFileAttributes(path))
                return attributes->modificationDate;
            return std::nullopt;
        },
        .openCodexTranscripts = &ConversationReader::openRecentCodexRollouts,
        .agentRecentlyRunning =
            [](const QString& name) {
                return ConversationReader::isAgentProcessRecentlyRunning(name, kAgentRunningWindowSecs);
            },
        .processes = [] { return ProcessTable::system()->snapshot(kRefreshProcessListingMaxAge); },
    };
}

bool LivenessFacts::isRecentlyActive(const QString& transcript, ConversationReader::AgentType agent) const
{
    // Either sign is enough: a process of the agent seen lately makes each of its transcripts
    // count as active, open or not.
    return openTranscripts.contains(transcript) || recentlyRunningAgents.contains(agent);
}

LivenessFacts LivenessFacts::from(const RefreshSnapshot& snapshot)
{
    LivenessFacts facts{.recentlyRunningAgents = snapshot.recentlyRunningAgents,
                        .openTranscripts = snapshot.openCodexTranscripts};
    // Adds Claude files to the open Codex ones. readClaudeTail looks for an open file only when
    // the last entry is the user's, so other Claude transcripts are not added even if a process
    // has them open.
    for (auto it = snapshot.claudeTails.cbegin(); it != snapshot.claudeTails.cend(); ++it)
        if (it->openByProcess)
            facts.openTranscripts.insert(it.key());
    return facts;
}

QString agentProcessName(AgentType agent)
{
    return ConversationReader::AgentTypes::rawValue(agent).toLower();
}

bool hasPendingCodexPermission(const QList<ConversationInfo>& conversations)
{
    // A missing or blank description does not count; "  " trims to nothing.
    return std::any_of(conversations.begin(), conversations.end(), [](const ConversationInfo& conversation) {
        return conversation.agentType == AgentType::codex && conversation.state == SessionState::permission &&
               !conversation.permissionDescription.value_or(QString()).trimmed().isEmpty();
    });
}

RefreshSnapshot gatherRefreshSnapshot(QList<ConversationInfo> fresh, const QList<ConversationInfo>& published,
                                      const RefreshProbes& probes, const QDateTime& now)
{
    RefreshSnapshot snapshot;
    snapshot.conversations = std::move(fresh);
    // The listing is taken only when a pending Codex permission may need it; otherwise `processes`
    // stays null, and readers must allow for that.
    if (hasPendingCodexPermission(snapshot.conversations))
        snapshot.processes = probes.processes();
    snapshot.openCodexTranscripts = probes.openCodexTranscripts(now);
    for (const ConversationInfo& conversation : snapshot.conversations)
        addFacts(snapshot, conversation, probes);
    // Published sessions are probed as well, so the merge has facts for those the fresh list
    // lacks.
    for (const ConversationInfo& conversation : published) {
        addFacts(snapshot, conversation, probes);
        // A file whose date cannot be read still gets an entry, holding no date, which differs
        // from a path that was never looked up.
        if (!conversation.sessionFile.isEmpty())
            snapshot.publishedFileDates.insert(conversation.sessionFile, probes.fileDate(conversation.sessionFile));
    }
    // One check per kind of agent, not per session, so the answer is shared by all sessions of
    // that kind.
    for (const AgentType agent : ConversationReader::AgentTypes::allCases)
        if (probes.agentRecentlyRunning(agentProcessName(agent)))
            snapshot.recentlyRunningAgents.insert(agent);
    return snapshot;
}
