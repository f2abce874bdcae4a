/*
 * Lists recently changed Droid transcripts and turns each into a conversation record. The messages
 * go through the parser shared with Claude transcripts, and decideDroidState then combines the
 * parsed flags with the file's age, asking about running processes only for a prompt long
 * unanswered. Project and git details come from the working folder in the transcript's head, or
 * from the encoded folder name when the head has none.
 */
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/others/DroidSessions.h"

#include "platform/Paths.h"
#include "platform/TextUtil.h"
#include "transcripts/ConversationInfo.h"
#include "transcripts/Liveness.h"
#include "transcripts/ProjectIdentity.h"
#include "transcripts/TranscriptListing.h"
#include "transcripts/claude/ClaudeTranscripts.h"

namespace ConversationReader {
namespace {


// The two fields are set separately: an abandoned prompt gives a completed state with `done`
// false, so its record still says "working".
struct DroidDecision {
    SessionState state = SessionState::idle;
    bool done = false;
};

// `age` is negative for the past: the modification date minus now.
DroidDecision decideDroidState(const ParsedMessages& parsed, double age, const QString& path, const QDateTime& now)
{
    // Without an explicit "done", a turn ends by silence only if the last reply called no tool and
    // no prompt is waiting. Ages are negative, so "quiet for longer than the limit" reads as less
    // than: with a limit of 10, an age of -12 passes and -8 does not.
    const bool done = parsed.lastMsgType == QLatin1String("done")
        || (parsed.lastMsgType == QLatin1String("working") && !parsed.lastAssistantHadToolUse
            && !parsed.lastEntryIsUser && age < -kQuietReply);
    if (done)
        return {age >= -kRecentlyFinished ? SessionState::completed : SessionState::idle, true};
    if (parsed.lastEntryIsUser && age < -kQuietTurn) {
        // A prompt left unanswered this long is live only while a Droid still runs.
        const bool alive = isFileOpenByProcess(path, now) || isAgentProcessRunning(QStringLiteral("droid"), now);
        return {alive ? SessionState::active : SessionState::completed, false};
    }
    // A pending tool call ends up here whatever its age.
    return {SessionState::active, false};
}

}  // namespace

QString factoryProjectsDirectory()
{
    return Paths::home(QStringLiteral(".factory/projects"));
}

QList<ConversationInfo> readDroidConversations(const QDateTime& cutoff, const QDateTime& now)
{
    const auto listed = detail::listChangedTranscripts(
        {.root = factoryProjectsDirectory(),
         .suffix = QStringLiteral(".jsonl"),
         .changedAfter = cutoff,
         .newestPerFolder = detail::kRecentTranscriptsPerFolder});
    if (!listed)
        return {};
    QList<ConversationInfo> records;
    for (const detail::ListedTranscript& file : *listed) {
        const ParsedMessages parsed = parseClaudeMessages(file.path);
        const auto cwd = readJSONLHeadStringField(QStringLiteral("cwd"), file.path);
        const GitInfo git = cwd ? gitBranchInfo(*cwd) : gitInfoForEncodedFolder(file.folder);
        // A file changed 30 seconds ago gives -30.0; decideDroidState relies on this sign.
        const double age = double(now.msecsTo(file.attributes.modificationDate)) / 1000.0;
        const DroidDecision decision = decideDroidState(parsed, age, file.path, now);
        // Chopping six characters removes ".jsonl" before the id is cut, so "1a2b3c4d-55.jsonl"
        // becomes "1a2b3c4d".
        records << ConversationInfo{
            .projectName = resolveProjectName(file.folder, cwd),
            .projectPath = cwd.value_or(plainDecodedProjectPath(file.folder)),
            .lastUserMessage = parsed.user,
            .lastAssistantMessage = parsed.assistant,
            .sessionFile = file.path,
            .sessionId = TextUtil::firstCharacters(file.name.chopped(6), 8),
            .lastModified = file.attributes.modificationDate,
            .isWorktree = git.isWorktree,
            .worktreeName = git.worktreeName,
            .branchName = git.branchName,
            .state = decision.state,
            .agentType = AgentType::droid,
            .lastToolUse = parsed.lastToolUse,
            .subagentCount = parsed.subagentCount,
            .lastMsgType = decision.done ? QStringLiteral("done") : QStringLiteral("working"),
            .lastUserMessageTime = parsed.lastUserMessageTime,
            .lastEntryIsUser = parsed.lastEntryIsUser,
            .inputTokens = parsed.inputTokens,
            .outputTokens = parsed.outputTokens,
            .cacheReadTokens = parsed.cacheReadTokens,
            .cacheCreationTokens = parsed.cacheCreationTokens,
            .modelName = parsed.modelName,
        };
    }
    return records;
}

}  // namespace ConversationReader
