/*
 * Sends a prompt as a follower turn to the Codex desktop app, with at most two attempts. A first
 * failure leads to a second attempt only if the error says that the client is unavailable and the
 * thread's URL could be opened. Each attempt is logged with its session and thread, and the result
 * is true only if one of them returned a turn.
 */
#include "app/CodexDesktopPrompt.h"

#include "platform/Log.h"
#include "platform/Workspace.h"

#include <QThread>

namespace {

QString sentLine(const char* prefix, const QString& sessionId, const QString& threadId,
                 const CodexDesktopIPCClient::FollowerTurn& turn)
{
    // A turn without an id is logged as "turn=nil", which keeps the line's fields the same in both
    // cases.
    return QLatin1String(prefix) + sessionId + QStringLiteral(" thread=") + threadId + QStringLiteral(" mode=") +
           turn.mode + QStringLiteral(" turn=") + turn.turnId.value_or(QStringLiteral("nil"));
}

QString failedLine(const char* prefix, const QString& sessionId, const QString& threadId,
                   const CodexDesktopIPCError& error)
{
    return QLatin1String(prefix) + sessionId + QStringLiteral(" thread=") + threadId + QStringLiteral(" error=") +
           error.description();
}

}  // namespace

// Blocks the calling thread during the requests and, before a retry, for a further second.
bool CodexDesktopPrompt::send(Workspace& workspace, const QString& sessionId, const CodexDesktopIPCClient::TurnRequest& request)
{
    const CodexDesktopIPCClient client;
    const QString& threadId = request.threadId;
    const CodexDesktopIPCClient::TurnOutcome first = client.startFollowerTurn(request);
    if (const auto* turn = std::get_if<CodexDesktopIPCClient::FollowerTurn>(&first)) {
        Log::realtime(sentLine("codex desktop IPC sent sid=", sessionId, threadId, *turn));
        return true;
    }
    // The outcome holds either a turn or an error, so with the turn ruled out above this get
    // cannot throw.
    const auto& error = std::get<CodexDesktopIPCError>(first);
    Log::realtime(failedLine("codex desktop IPC first attempt failed sid=", sessionId, threadId, error));
    // Only an app without a window for the thread gets a second try, once the thread is open there.
    if (!CodexDesktopIPCClient::isCodexIPCClientUnavailableError(error) ||
        !workspace.openUrl(QUrl(QStringLiteral("codex://threads/") + threadId)))
        return false;
    // Opening the URL returns before the app has necessarily shown the thread, so the retry gives
    // it a second to get there.
    QThread::sleep(1);
    const CodexDesktopIPCClient::TurnOutcome second = client.startFollowerTurn(request);
    if (const auto* turn = std::get_if<CodexDesktopIPCClient::FollowerTurn>(&second)) {
        Log::realtime(sentLine("codex desktop IPC sent after open sid=", sessionId, threadId, *turn));
        return true;
    }
    Log::realtime(failedLine("codex desktop IPC retry failed sid=", sessionId, threadId,
                             std::get<CodexDesktopIPCError>(second)));
    return false;
}
