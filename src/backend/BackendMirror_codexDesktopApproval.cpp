// Approvals of Codex sessions the desktop app or its editor extension holds, answered over the
// app's IPC socket.

#include "backend/BackendMirrorPrivate.h"

#include "agents/CodexRolloutFiles.h"
#include "session/DecisionKeystrokes.h"
#include "terminal/CodexApprovalLookup.h"
#include "terminal/CodexDesktopIPCClient.h"

// Answers one pending approval. The app's request needs a full thread id and the id of the waiting
// call, so both are looked up first and a missing one ends in false with the reason logged. True
// means that the client reported no error.
bool BackendMirror::sendCodexDesktopIPCPermission(const QString& sessionId, const QString& decision,
                                                     const QString& tool, const QString& description) const
{
    const std::optional<SessionRow> row = d->m_sessionRows.committed(sessionId);
    const std::optional<QString> projectPath = row ? row->projectPath : std::nullopt;
    const QString skipped = QStringLiteral("codex desktop IPC permission skipped sid=") + sessionId;
    // The folder helps here: a short id shared by several threads can be settled by where the
    // thread ran.
    const std::optional<QString> thread = resolveCodexThreadId(sessionId, projectPath);
    if (!thread) {
        realtimeLog(skipped + QStringLiteral(" reason=noFullThreadId"));
        return false;
    }
    const std::optional<QString> rollout = CodexRolloutFiles::findCodexRolloutFile(*thread, projectPath);
    // The waiting call is searched for in the thread's rollout by the description of the prompt.
    // Without a rollout file there is no item to answer.
    const std::optional<QString> item =
        rollout ? CodexApprovalLookup::findCodexRolloutPendingCallId(*rollout, description) : std::nullopt;
    if (!item) {
        realtimeLog(skipped + QStringLiteral(" reason=noItemId"));
        return false;
    }
    // Just the exact word "allow" accepts. Anything else, such as "deny", "Allow" or an empty
    // string, becomes "decline", so an unknown decision does not approve a call.
    const QString answer = decision == QLatin1String("allow") ? QStringLiteral("accept") : QStringLiteral("decline");
    const CodexDesktopIPCClient client;
    // File edits and commands are answered by different requests, so the kind of prompt is worked
    // out from the tool and the description.
    const std::optional<CodexDesktopIPCError> error = isCodexEditPrompt(tool, description)
                                                          ? client.sendFileApprovalDecision(*thread, *item, answer)
                                                          : client.sendCommandApprovalDecision(*thread, *item, answer);
    const QString where = QStringLiteral(" sid=") + sessionId + QStringLiteral(" thread=") + *thread +
                          QStringLiteral(" item=") + *item;
    if (error) {
        realtimeLog(QStringLiteral("codex desktop IPC permission failed") + where + QStringLiteral(" error=") +
                    error->description());
        return false;
    }
    realtimeLog(QStringLiteral("codex desktop IPC permission sent") + where + QStringLiteral(" decision=") + answer);
    return true;
}
