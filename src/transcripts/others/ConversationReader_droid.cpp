#include "transcripts/others/DroidSessions.h"

#include "platform/DirectoryListing.h"
#include "platform/Paths.h"
#include "platform/TextUtil.h"
#include "transcripts/ConversationInfo.h"
#include "transcripts/Liveness.h"
#include "transcripts/ProjectIdentity.h"
#include "transcripts/claude/ClaudeTranscripts.h"

namespace ConversationReader {
namespace {

constexpr double kQuietReply = 30.0;
constexpr double kQuietTurn = 60.0;
constexpr double kRecentlyFinished = 600.0;

struct DroidDecision {
    SessionState state = SessionState::idle;
    bool done = false;
};

// `age` is negative for the past: the modification date minus now.
DroidDecision decideDroidState(const ParsedMessages& parsed, double age, const QString& path, const QDateTime& now)
{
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
    return {SessionState::active, false};
}

}  // namespace

QString factoryProjectsDirectory()
{
    return Paths::home(QStringLiteral(".factory/projects"));
}

QList<ConversationInfo> readDroidConversations(const QDateTime& cutoff, const QDateTime& now)
{
    const QString root = factoryProjectsDirectory();
    const auto folders = DirectoryListing::names(root);
    if (!folders)
        return {};
    QList<ConversationInfo> records;
    for (const QString& folder : *folders) {
        const QString folderPath = root + QLatin1Char('/') + folder;
        const auto names = DirectoryListing::names(folderPath);
        if (!names)
            continue;
        for (const QString& name : *names) {
            if (!name.endsWith(QLatin1String(".jsonl")))
                continue;
            const QString path = folderPath + QLatin1Char('/') + name;
            const auto attributes = currentFileAttributes(path);
            if (!attributes || !attributes->modificationDate.isValid() || !(attributes->modificationDate > cutoff))
                continue;
            const ParsedMessages parsed = parseClaudeMessages(path);
            const auto cwd = readJSONLHeadStringField(QStringLiteral("cwd"), path);
            const GitInfo git = cwd ? gitBranchInfo(*cwd) : gitInfoForEncodedFolder(folder);
            const double age = double(now.msecsTo(attributes->modificationDate)) / 1000.0;
            const DroidDecision decision = decideDroidState(parsed, age, path, now);
            records << ConversationInfo{
                .projectName = resolveProjectName(folder, cwd),
                .projectPath = cwd.value_or(plainDecodedProjectPath(folder)),
                .lastUserMessage = parsed.user,
                .lastAssistantMessage = parsed.assistant,
                .sessionFile = path,
                .sessionId = TextUtil::firstCharacters(name.chopped(6), 8),
                .lastModified = attributes->modificationDate,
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
    }
    return records;
}

}  // namespace ConversationReader
