// Remote commands typed into a session's terminal: key commands and question answers, model
// and slash-command selections, and the pending question standing in for an unreadable screen.
#include "backend/BackendMirrorPrivate.h"

#include "backend/RemoteCommandRoutes.h"
#include "platform/SerialQueue.h"
#include "platform/SoftAssert.h"
#include "terminal/QuestionAnswerPlan.h"
#include "usage/UsageHttp.h"

#include <QPointer>

/// Where a selection's session lives, found before its road is chosen.
struct BackendMirrorPrivate::SelectionSession {
    // Holds no value when no terminal was found or its tty was empty.
    std::optional<RemoteSessionTerminal> terminal{};
    // Set from the routes' check for a Codex session running natively in VS Code; such a session
    // is not typed into for a model change.
    bool codexEditor = false;
};

// Substitutes the unavailable routes when none are set, so callers use the result without a null
// check. The shared pointer also keeps the routes alive in background work that outlasts this
// object.
std::shared_ptr<RemoteCommandRoutes> BackendMirrorPrivate::remoteCommandRoutes() const
{
    return m_remoteCommandRoutes ? m_remoteCommandRoutes : std::make_shared<UnavailableRemoteCommandRoutes>();
}

// ── The pending question ─────────────────────────────────────────────────────────────────────

std::function<std::optional<TuiState>()> BackendMirrorPrivate::pendingQuestionSource(const QString& sessionId)
{
    // The session model answers on the main thread only: the worker gets a copy, and never
    // waits for the main thread.
    VB_ASSERT_MAIN_THREAD(return [] { return std::optional<TuiState>(); });
    // Read now, while still on the main thread, and moved into the returned function. The function
    // therefore reports the question as it stood when the command arrived, not when the worker
    // asks.
    std::optional<QVariantMap> found = m_host->pendingQuestionTuiState(sessionId);
    return [self = QPointer(&q), sessionId, found = std::move(found)]() -> std::optional<TuiState> {
        if (!found)
            return std::nullopt;
        // The state is also written to the backend, but back on the main thread, where the guard
        // is tested just before use. The worker does not wait for that write and its result is
        // dropped.
        MainQueue::post([self, sessionId, state = *found] {
            if (self)
                (void)self->syncTuiState(sessionId, state, std::nullopt);
        });
        BackendMirror::realtimeLog(QStringLiteral("using pending question fallback state sid=") + sessionId);
        return TuiState::fromJson(QJsonObject::fromVariantMap(*found));
    };
}

// ── Key commands ─────────────────────────────────────────────────────────────────────────────

BackendMirrorPrivate::TTYQuery BackendMirrorPrivate::pendingQuestionTTYQuery() const
{
    // Captures the host itself rather than this, so the query does not reach through the private
    // object when it runs on a worker.
    return [host = m_host](const QString& sessionId, const std::optional<QString>& folder,
                              const std::optional<QString>& agentName) {
        return host->findTTYForPendingQuestion(sessionId, folder, agentName);
    };
}

// Resolves the working folder first, since both terminal lookups take it. A null findQuestionTTY
// means the command is not an answer, and then, as when the query finds nothing or an empty tty,
// the session's own terminal is looked up.
std::optional<RemoteSessionTerminal> BackendMirrorPrivate::findInputTerminal(RemoteCommandRoutes& routes,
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
        BackendMirror::realtimeLog(QStringLiteral("resolved tty from visible pending question sid=") + sessionId +
                    QStringLiteral(" agent=") + agentType.value_or(QStringLiteral("unknown")) +
                    QStringLiteral(" tty=") + *tty);
        terminal = routes.terminalForTTY(*tty, agentType);
    } else {
        terminal = routes.resolveSessionTTY(sessionId, cwd, agentType);
    }
    // A terminal without a tty cannot be typed into. Dropping it here lets callers test the
    // optional alone.
    if (terminal && terminal->tty.isEmpty())
        terminal.reset();
    return terminal;
}

// Collects what needs the main thread, does the lookup and the typing in the background, then
// returns to write the outcome to the command's row. The command is taken by value because it must
// outlive each suspension.
QCoro::Task<> BackendMirrorPrivate::handleTerminalInputCommand(RemotePromptCommand command)
{
    QElapsedTimer started;
    // Started before the lookup, so the measured time includes waiting for the worker and finding
    // the terminal.
    started.start();
    const auto routes = remoteCommandRoutes();
    const bool answer = QuestionAnswerPlan::isQuestionAnswerCommand(command.prompt);
    // Just answers look for the terminal showing the question; other input goes straight to the
    // session's terminal.
    TTYQuery findQuestionTTY = answer ? pendingQuestionTTYQuery() : nullptr;
    auto pendingQuestion = pendingQuestionSource(command.sessionId);
    // Everything is captured by value and this is left out, so the work can finish even if the
    // mirror goes away meanwhile.
    auto run = [routes, command, findQuestionTTY, pendingQuestion, started]() -> TerminalCommandResult {
        const QString& sid = command.sessionId;
        const auto terminal = findInputTerminal(*routes, findQuestionTTY, sid, command.projectPath, command.agentType);
        if (!terminal)
            return TerminalCommandResult::failure(RemoteCommands::noTerminalMessage);
        return routes->runTerminalInput(sid, *terminal, command.agentType, command.prompt, pendingQuestion, started);
    };
    const QPointer<BackendMirror> alive(&q);
    const TerminalCommandResult result = co_await inBackground(std::move(run));
    if (alive)
        co_await finishTerminalCommand(command, result);
}

// Shared ending of typed input and selections: confirmed models go to the session first, then the
// command's row is failed or completed. Whoever sees the command completed can thus expect the
// session's model update to have been attempted already.
QCoro::Task<> BackendMirrorPrivate::finishTerminalCommand(RemotePromptCommand command, TerminalCommandResult result)
{
    const QPointer<BackendMirror> alive(&q);
    // Applied in order, and before the error is looked at: a result with one confirmation and an
    // error still updates the session's model and then fails the command.
    for (const QString& confirmed : std::as_const(result.confirmations)) {
        const std::optional<QString> change = confirmed;
        co_await m_commandRows->updateSessionModel(command.sessionId, change);
        if (!alive)
            co_return;
    }
    // An error takes precedence: the result's message and screen state are not reported with it.
    if (result.error) {
        co_await m_commandRows->fail(command.commandId, *result.error, result.durationMs);
        co_return;
    }
    // The screen state, where there is one, travels inside the completion message rather than in a
    // call of its own.
    const auto state = result.state ? std::optional(result.state->toJson()) : std::nullopt;
    const QString message = RemoteCommands::terminalUIStateMessage(result.message, state);
    co_await m_commandRows->complete(command.commandId, message, result.durationMs);
}

// ── Model and command selection ──────────────────────────────────────────────────────────────

QCoro::Task<BackendMirrorPrivate::SelectionSession> BackendMirrorPrivate::findSelectionSession(RemotePromptCommand command)
{
    // Finds the terminal and the editor flag in one background trip, as both go through the
    // routes. The resolved folder comes back beside them because it is stored from the main
    // thread.
    const auto routes = remoteCommandRoutes();
    auto find = [routes, command] {
        const auto cwd = routes->resolveSessionContext(command.sessionId, command.projectPath, command.agentType);
        SelectionSession found;
        found.terminal = routes->resolveSessionTTY(command.sessionId, cwd, command.agentType);
        if (found.terminal && found.terminal->tty.isEmpty())
            found.terminal.reset();
        found.codexEditor = routes->isCodexVSCodeNativeSession(command.sessionId, command.agentType);
        return std::pair(found, cwd);
    };
    const QPointer<BackendMirror> alive(&q);
    const std::pair<SelectionSession, std::optional<QString>> found = co_await inBackground(std::move(find));
    // The folder found on the way is kept for the session. With the mirror gone this is skipped,
    // yet the result is still returned, so callers must make their own check before touching
    // members.
    if (alive)
        q.schedulePersistSessionProjectPath(command.sessionId, found.second, command.agentType);
    co_return found.first;
}

// Runs the given selection on a worker and passes its result to finishTerminalCommand. The caller
// must already have a terminal; the timer comes from the caller, so the duration also covers
// finding the session.
QCoro::Task<> BackendMirrorPrivate::runTerminalSelection(RemotePromptCommand command, RemoteSessionTerminal terminal,
                                                     TerminalSelection selection, QElapsedTimer started)
{
    const auto routes = remoteCommandRoutes();
    auto run = [routes, command, terminal, selection = std::move(selection)] {
        return selection(*routes, command.sessionId, terminal, command.agentType);
    };
    const QPointer<BackendMirror> alive(&q);
    TerminalCommandResult result = co_await inBackground(std::move(run));
    if (!alive)
        co_return;
    // A selection reports how long it ran when it completes, and no time when it fails.
    result.durationMs = result.error ? std::nullopt : std::optional(started.elapsed());
    co_await finishTerminalCommand(command, result);
}

// Completes a selection without typing anything. The text serves twice: as the confirmation that
// updates the session's model and as the message on the completed command.
QCoro::Task<> BackendMirrorPrivate::recordSelection(RemotePromptCommand command, QString text, QElapsedTimer started)
{
    TerminalCommandResult recorded{.message = text, .confirmations = {text}, .durationMs = started.elapsed()};
    co_await finishTerminalCommand(command, std::move(recorded));
}

// Chooses between three roads. Claude selections are typed as a slash command, or just recorded
// when there is no terminal; Codex ones are recorded for app-server, editor and terminal-less
// sessions; what remains goes through the picker in the terminal.
QCoro::Task<> BackendMirrorPrivate::handleAgentModelApplyCommand(RemotePromptCommand command)
{
    QElapsedTimer started;
    started.start();
    const std::optional<AgentModelSelectionPayload> payload = ModelSelection::decodeModelSelection(command.prompt);
    if (!payload) {
        // Fails before any lookup, and with no duration, since nothing was run.
        co_await m_commandRows->fail(command.commandId, QStringLiteral("Invalid model selection payload"), std::nullopt);
        co_return;
    }
    const QPointer<BackendMirror> alive(&q);
    const SelectionSession session = co_await findSelectionSession(command);
    if (!alive)
        co_return;
    // Built up front because both the Claude and the Codex road may end in recording this same
    // text.
    const QString recorded = ModelSelection::modelSelectionResultMessage(
        *payload, ModelSelection::recordedSelectionEffort(command.agentType, *payload));
    if (ModelSelection::isClaudeModelSelection(command.agentType, *payload)) {
        if (!session.terminal) {
            co_await recordSelection(command, recorded, started);
            co_return;
        }
        // The payload is copied into the closure: the selection runs on a worker, and the
        // coroutine may not be relied on to keep it there.
        TerminalSelection typeAlias = [payload = *payload](RemoteCommandRoutes& routes, const QString& sid,
                                                           const RemoteSessionTerminal& terminal,
                                                           const std::optional<QString>& agent) {
            return routes.applyModelViaSlashCommand(sid, terminal, agent, payload);
        };
        co_await runTerminalSelection(command, *session.terminal, std::move(typeAlias), started);
        co_return;
    }
    // App-server and editor sessions take the model with their next turn: nothing to type.
    if (ModelSelection::isCodexModelSelection(command.agentType, *payload) &&
        (q.codexRemoteSession(command.sessionId) || session.codexEditor || !session.terminal)) {
        co_await recordSelection(command, recorded, started);
        co_return;
    }
    // Reached without a terminal just by selections that are neither Claude's nor Codex's, as both
    // of those have been recorded above. Nothing can be typed or assumed for them, so the command
    // fails.
    if (!session.terminal) {
        co_await m_commandRows->fail(command.commandId, RemoteCommands::noTerminalMessage, std::nullopt);
        co_return;
    }
    TerminalSelection pick = [payload = *payload](RemoteCommandRoutes& routes, const QString& sid,
                                                  const RemoteSessionTerminal& terminal,
                                                  const std::optional<QString>& agent) {
        return routes.applyModelViaPicker(sid, terminal, agent, payload);
    };
    co_await runTerminalSelection(command, *session.terminal, std::move(pick), started);
}

// Types the chosen command into the session's terminal. Without a terminal a Claude effort
// selection is recorded instead, and anything else fails.
QCoro::Task<> BackendMirrorPrivate::handleAgentCommandApplyCommand(RemotePromptCommand command)
{
    QElapsedTimer started;
    started.start();
    const std::optional<AgentCommandSelectionPayload> payload = ModelSelection::decodeCommandSelection(command.prompt);
    if (!payload) {
        co_await m_commandRows->fail(command.commandId, QStringLiteral("Invalid command selection payload"), std::nullopt);
        co_return;
    }
    const QPointer<BackendMirror> alive(&q);
    const SelectionSession session = co_await findSelectionSession(command);
    if (!alive)
        co_return;
    const QString text = payload->promptText();
    // A payload can decode and still give no text to type. This is tested after the session
    // lookup, so the session's folder has been handed on for storing even when the command then
    // fails.
    if (text.isEmpty()) {
        co_await m_commandRows->fail(command.commandId, QStringLiteral("Unsupported command selection"), std::nullopt);
        co_return;
    }
    // Two texts are in play: text is what gets typed, asked is what is reported about it.
    const QString asked = ModelSelection::commandSelectionResultMessage(payload->command, payload->value, payload->display);
    if (session.terminal) {
        TerminalSelection type = [text, asked](RemoteCommandRoutes& routes, const QString& sid,
                                               const RemoteSessionTerminal& terminal,
                                               const std::optional<QString>& agent) {
            return routes.applyCommandSelection(sid, terminal, agent, text, asked);
        };
        co_await runTerminalSelection(command, *session.terminal, std::move(type), started);
        co_return;
    }
    // An effort choice can stand as a recorded setting; other commands need a terminal to have any
    // effect, so completing them here would report something that never ran.
    if (ModelSelection::isClaudeEffortSelection(command.agentType, *payload))
        co_await recordSelection(command, asked, started);
    else
        co_await m_commandRows->fail(command.commandId, RemoteCommands::noTerminalMessage, std::nullopt);
}
