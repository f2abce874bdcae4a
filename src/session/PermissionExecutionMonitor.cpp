#include "session/PermissionExecutionMonitor.h"

#include "platform/ProcessTable.h"
#include "platform/SerialQueue.h"
#include "session/CodexPromptGrammar.h"
#include "session/ScreenText.h"
#include "session/SessionInternal.h"
#include "session/SessionServices.h"
#include "transcripts/codex/CodexApprovals.h"

namespace PermissionExecution {

using SessionInternal::toMillis;

std::shared_ptr<const ProcessSnapshot> cachedProcessSnapshot(double maxAgeSecs)
{
    static const auto none = std::make_shared<const ProcessSnapshot>();
    const auto table = ProcessTable::system();
    const auto snapshot =
        MainQueue::isCurrent() ? table->cachedSnapshot(toMillis(maxAgeSecs)) : table->snapshot(toMillis(maxAgeSecs));
    return snapshot ? snapshot : none;
}

std::optional<bool> approvalPromptVisibility(const QString& screen, const PermissionInfo& permission,
                                             const std::optional<QString>& projectPath, const QString& command)
{
    if (permission.tool == QLatin1String("Bash"))
        return codexPromptMatchState(screen, command);
    const auto prompts = ConversationReader::detectCodexScreenApproval(screen, permission.sessionId, projectPath);
    return std::any_of(prompts.begin(), prompts.end(), [&](const ConversationReader::CodexMcpPermissionPending& prompt) {
        return ConversationReader::codexScreenApprovalMatches(prompt, permission.tool, permission.description);
    });
}

bool hasPermissionExecutionStarted(const PermissionExecutionCheck& check, const ProcessSnapshot& processes,
                                   SessionTerminals& terminals)
{
    const QString tty = check.tty.value_or(QString());
    if (tty.isEmpty())
        return false;
    const std::optional<QString> screen = terminals.captureVisibleScreen(tty);
    if (!screen)
        return false;
    if (approvalPromptVisibility(*screen, check.permission, check.cwd, check.command) != false)
        return false;
    return isCommandRunningOnTTY(processes, check.command, tty);
}

PermissionExecutionBatch runBatch(const QList<PermissionExecutionCheck>& checks, SessionTerminals& terminals)
{
    PermissionExecutionBatch batch;
    for (PermissionExecutionCheck check : checks) {
        const QString& sid = check.permission.sessionId;
        if (!check.tty || check.tty->isEmpty()) {
            check.tty = batch.ttyCache.contains(sid)
                            ? std::optional(batch.ttyCache.value(sid))
                            : terminals.ttyForSession(sid, check.cwd.value_or(QString()), check.agent);
            if (check.tty && !check.tty->isEmpty())
                batch.ttyCache.insert(sid, *check.tty);
        }
        if (check.tty && !check.tty->isEmpty())
            batch.resolved.append(check);
    }
    if (batch.resolved.isEmpty())
        return batch;
    const auto processes = cachedProcessSnapshot(1.0);
    for (const PermissionExecutionCheck& check : batch.resolved)
        if (hasPermissionExecutionStarted(check, *processes, terminals)) {
            batch.started = check;
            break;
        }
    return batch;
}

}  // namespace PermissionExecution
