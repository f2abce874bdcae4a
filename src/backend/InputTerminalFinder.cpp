/*
 * Finds the terminal that typed input should go to and supplies a pending question from the
 * session model when a screen shows none. The two pending-question methods hand out callables that
 * carry their own copies for use on a worker, and find combines such a TTY search with the command
 * routes. Publishing a question is posted back to the main queue, where the live status may be
 * touched.
 */
#include "backend/InputTerminalFinder.h"

#include "backend/LiveStatusSync.h"
#include "backend/MirrorHost.h"
#include "backend/RemoteCommandRoutes.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "platform/SoftAssert.h"
#include "terminal/TuiState.h"

#include <QJsonObject>

InputTerminalFinder::InputTerminalFinder(const std::shared_ptr<MirrorHost>& host, LiveStatusSync& liveStatus)
    : m_host(host), m_liveStatus(liveStatus)
{
}

InputTerminalFinder::TTYQuery InputTerminalFinder::pendingQuestionTTYQuery() const
{
    // Copies the shared pointer out of the slot, so the host stays alive as long as the query
    // does, whatever the slot holds later.
    return [host = m_host](const QString& sessionId, const std::optional<QString>& folder,
                           const std::optional<QString>& agentName) {
        return host->findTTYForPendingQuestion(sessionId, folder, agentName);
    };
}

std::function<std::optional<TuiState>()> InputTerminalFinder::pendingQuestionSource(const QString& sessionId)
{
    // The session model answers on the main thread only: the worker gets a copy, and never
    // waits for the main thread.
    VB_ASSERT_MAIN_THREAD(return [] { return std::optional<TuiState>(); });
    std::optional<QVariantMap> found = m_host->pendingQuestionTuiState(sessionId);
    // liveStatus is captured by reference and may be gone later, so it is used only after the
    // alive check in the posted call.
    return [alive = std::weak_ptr<const bool>(m_alive), &liveStatus = m_liveStatus, sessionId,
            found = std::move(found)]() -> std::optional<TuiState> {
        if (!found)
            return std::nullopt;
        // Posted without waiting: the worker gets its answer whether or not the publishing has
        // run. The state is copied, so the source can be called again.
        MainQueue::post([alive, &liveStatus, sessionId, state = *found] {
            if (!alive.expired())
                (void)liveStatus.syncTuiState(sessionId, state, std::nullopt);
        });
        Log::realtime(QStringLiteral("using pending question fallback state sid=") + sessionId);
        return TuiState::fromJson(QJsonObject::fromVariantMap(*found));
    };
}

std::optional<RemoteSessionTerminal> InputTerminalFinder::find(RemoteCommandRoutes& routes,
                                                               const TTYQuery& findQuestionTTY,
                                                               const QString& sessionId,
                                                               const std::optional<QString>& projectPath,
                                                               const std::optional<QString>& agentType)
{
    const auto cwd = routes.resolveSessionContext(sessionId, projectPath, agentType);
    std::optional<RemoteSessionTerminal> terminal;
    // The terminal that shows the question is the one to answer it in.
    if (const auto tty = findQuestionTTY ? findQuestionTTY(sessionId, cwd, agentType) : std::nullopt;
        tty && !tty->isEmpty()) {
        Log::realtime(QStringLiteral("resolved tty from visible pending question sid=") + sessionId
                      + QStringLiteral(" agent=") + agentType.value_or(QStringLiteral("unknown"))
                      + QStringLiteral(" tty=") + *tty);
        // If this yields nothing, the session's own terminal is not tried, so an answer is not
        // typed into a terminal other than the one showing the question.
        terminal = routes.terminalForTTY(*tty, agentType);
    } else {
        terminal = routes.resolveSessionTTY(sessionId, cwd, agentType);
    }
    // Turns a terminal without a tty into no terminal, so callers need to test only the optional.
    if (terminal && terminal->tty.isEmpty())
        terminal.reset();
    return terminal;
}
