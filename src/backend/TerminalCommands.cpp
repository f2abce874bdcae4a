/*
 * Carries a phone command to its session's terminal and closes the command's row with the outcome.
 * The coroutines copy what the work needs into a lambda, run it through inBackground, and write
 * the row after resuming. Both selections decode their payload, let selectionSession look up the
 * terminal, then type through runSelection or merely record through recordSelection, and both of
 * these end in finish. Since this object may be destroyed while background work runs, a weak copy
 * of m_alive is checked before any member is used again.
 */
#include "backend/TerminalCommands.h"

#include "backend/CodexRemoteSessions.h"
#include "backend/InputTerminalFinder.h"
#include "backend/RemoteCommandRoutes.h"
#include "backend/RemoteCommandRows.h"
#include "terminal/QuestionAnswerPlan.h"
#include "usage/UsageHttp.h"

#include <QCoroFuture>

// What the background lookup learned about a session. An empty `terminal` is a normal result, and
// the callers decide whether the selection can do without one.
struct TerminalCommands::SelectionSession {
    std::optional<RemoteSessionTerminal> terminal{};
    // When set, a Codex model selection is recorded rather than typed, even if a terminal was
    // found.
    bool codexEditor = false;
    /// Running since the selection opened: its row reports how long it took.
    QElapsedTimer started{};
};

namespace {

/// One of the routes' typed selections with its payload bound: `runSelection` supplies the session.
template <typename Apply, typename... Payload>
auto typedSelection(Apply apply, Payload... payload)
{
    // The payload is captured by value, so the callable stays valid on its own when it runs later
    // in the background.
    return [apply, payload...](RemoteCommandRoutes& routes, const QString& sessionId,
                               const RemoteSessionTerminal& terminal, const std::optional<QString>& agentType) {
        // The payload follows the three session arguments, so a route method fits only with that
        // parameter order: applyCommandSelection receives session, terminal, agent type, then
        // `text` and `asked`.
        return (routes.*apply)(sessionId, terminal, agentType, payload...);
    };
}

}  // namespace

TerminalCommands::TerminalCommands(const RemoteCommandRoutesSlot& routes, InputTerminalFinder& terminals,
                                   RemoteCommandRows& rows, const CodexRemoteSessions& codexSessions, Host& host)
    : m_routes(routes), m_terminals(terminals), m_rows(rows), m_codexSessions(codexSessions), m_host(host)
{
}

TerminalCommands::~TerminalCommands() = default;

// ── Key commands ─────────────────────────────────────────────────────────────────────────────

QCoro::Task<> TerminalCommands::runTerminalInput(RemotePromptCommand command)
{
    // The clock starts before the terminal search, and its copy goes into the lambda, so the time
    // the route works from includes the search.
    QElapsedTimer started;
    started.start();
    const auto routes = m_routes.routes();
    const bool answer = QuestionAnswerPlan::isQuestionAnswerCommand(command.prompt);
    // Only an answer searches with the pending-question query; key commands pass null to `find`.
    // m_terminals is consulted here, before the background run, so the lambda never reaches into
    // this object.
    InputTerminalFinder::TTYQuery findQuestionTTY = answer ? m_terminals.pendingQuestionTTYQuery() : nullptr;
    auto pendingQuestion = m_terminals.pendingQuestionSource(command.sessionId);
    auto run = [routes, command, findQuestionTTY, pendingQuestion, started]() -> TerminalCommandResult {
        const QString& sid = command.sessionId;
        const auto terminal =
            InputTerminalFinder::find(*routes, findQuestionTTY, sid, command.projectPath, command.agentType);
        if (!terminal)
            return TerminalCommandResult::failure(RemoteCommands::noTerminalMessage);
        return routes->runTerminalInput(sid, *terminal, command.agentType, command.prompt, pendingQuestion, started);
    };
    // Taken before suspending: afterwards m_alive itself may be gone, and only this local copy can
    // tell.
    const std::weak_ptr<const bool> alive(m_alive);
    const TerminalCommandResult result = co_await inBackground(std::move(run));
    if (!alive.expired())
        co_await finish(command, result);
}

// Confirmations are written before the outcome is looked at, so a run that changed the model and
// then failed still records the change.
QCoro::Task<> TerminalCommands::finish(RemotePromptCommand command, TerminalCommandResult result)
{
    const std::weak_ptr<const bool> alive(m_alive);
    for (const QString& confirmed : std::as_const(result.confirmations)) {
        const std::optional<QString> change = confirmed;
        // One at a time and in list order, so with several confirmations the last one is also
        // written last.
        co_await m_rows.updateSessionModel(command.sessionId, change);
        if (alive.expired())
            co_return;
    }
    if (result.error) {
        co_await m_rows.fail(command.commandId, *result.error, result.durationMs);
        co_return;
    }
    const auto state = result.state ? std::optional(result.state->toJson()) : std::nullopt;
    const QString message = RemoteCommands::terminalUIStateMessage(result.message, state);
    co_await m_rows.complete(command.commandId, message, result.durationMs);
}

// ── Model and command selection ──────────────────────────────────────────────────────────────

QCoro::Task<std::optional<TerminalCommands::SelectionSession>> TerminalCommands::selectionSession(
    RemotePromptCommand command, bool decoded, QString invalid)
{
    QElapsedTimer started;
    started.start();
    // The row is failed here, which is why callers simply return when they get no session back.
    if (!decoded) {
        co_await m_rows.fail(command.commandId, invalid, std::nullopt);
        co_return std::nullopt;
    }
    const auto routes = m_routes.routes();
    auto find = [routes, command, started] {
        // The folder is resolved first because the terminal lookup takes it as input.
        const auto cwd = routes->resolveSessionContext(command.sessionId, command.projectPath, command.agentType);
        SelectionSession found{.started = started};
        found.terminal = routes->resolveSessionTTY(command.sessionId, cwd, command.agentType);
        // A terminal without a tty name counts as none, so callers need to test only the optional.
        if (found.terminal && found.terminal->tty.isEmpty())
            found.terminal.reset();
        found.codexEditor = routes->isCodexVSCodeNativeSession(command.sessionId, command.agentType);
        return std::pair(found, cwd);
    };
    const std::weak_ptr<const bool> alive(m_alive);
    const std::pair<SelectionSession, std::optional<QString>> found = co_await inBackground(std::move(find));
    if (alive.expired())
        co_return std::nullopt;
    // Done after resuming, not in the lambda, because the host belongs to the main thread. The
    // path is handed over even when no terminal was found.
    m_host.persistProjectPath(command.sessionId, found.second, command.agentType);
    co_return found.first;
}

// `session.terminal` must be set, as it is dereferenced unchecked; both callers test it first.
QCoro::Task<> TerminalCommands::runSelection(RemotePromptCommand command, SelectionSession session,
                                             TerminalSelection selection)
{
    const auto routes = m_routes.routes();
    auto run = [routes, command, terminal = *session.terminal, selection = std::move(selection)] {
        return selection(*routes, command.sessionId, terminal, command.agentType);
    };
    const std::weak_ptr<const bool> alive(m_alive);
    TerminalCommandResult result = co_await inBackground(std::move(run));
    if (alive.expired())
        co_return;
    // A selection reports how long it ran when it completes, and no time when it fails.
    result.durationMs = result.error ? std::nullopt : std::optional(session.started.elapsed());
    co_await finish(command, result);
}

// The text serves as both the row's message and the only confirmation, so finish updates the
// session's model just as it does for a typed selection.
QCoro::Task<> TerminalCommands::recordSelection(RemotePromptCommand command, QString text, QElapsedTimer started)
{
    TerminalCommandResult recorded{.message = text, .confirmations = {text}, .durationMs = started.elapsed()};
    co_await finish(command, std::move(recorded));
}

QCoro::Task<> TerminalCommands::applyModel(RemotePromptCommand command)
{
    const std::optional<AgentModelSelectionPayload> payload = ModelSelection::decodeModelSelection(command.prompt);
    const std::optional<SelectionSession> session =
        co_await selectionSession(command, payload.has_value(), QStringLiteral("Invalid model selection payload"));
    if (!session)
        co_return;
    // `payload` holds a value from here on, because selectionSession yields a session only when
    // decoding succeeded.
    const QString recorded = ModelSelection::modelSelectionResultMessage(
        *payload, ModelSelection::recordedSelectionEffort(command.agentType, *payload));
    // Claude selections are settled entirely in this branch: typed as a slash command with a
    // terminal, recorded without one.
    if (ModelSelection::isClaudeModelSelection(command.agentType, *payload)) {
        if (!session->terminal) {
            co_await recordSelection(command, recorded, session->started);
            co_return;
        }
        co_await runSelection(command, *session,
                              typedSelection(&RemoteCommandRoutes::applyModelViaSlashCommand, *payload));
        co_return;
    }
    // App-server and editor sessions take the model with their next turn: nothing to type.
    if (ModelSelection::isCodexModelSelection(command.agentType, *payload) &&
        (m_codexSessions.find(command.sessionId) || session->codexEditor || !session->terminal)) {
        co_await recordSelection(command, recorded, session->started);
        co_return;
    }
    // Codex without a terminal was recorded above, so only selections that are neither Claude's
    // nor Codex's can fail here.
    if (!session->terminal) {
        co_await m_rows.fail(command.commandId, RemoteCommands::noTerminalMessage, std::nullopt);
        co_return;
    }
    co_await runSelection(command, *session, typedSelection(&RemoteCommandRoutes::applyModelViaPicker, *payload));
}

QCoro::Task<> TerminalCommands::applyCommand(RemotePromptCommand command)
{
    const std::optional<AgentCommandSelectionPayload> payload = ModelSelection::decodeCommandSelection(command.prompt);
    const std::optional<SelectionSession> session =
        co_await selectionSession(command, payload.has_value(), QStringLiteral("Invalid command selection payload"));
    if (!session)
        co_return;
    const QString text = payload->promptText();
    // An empty prompt text means there is nothing to type, so the row fails whether or not a
    // terminal exists.
    if (text.isEmpty()) {
        co_await m_rows.fail(command.commandId, QStringLiteral("Unsupported command selection"), std::nullopt);
        co_return;
    }
    const QString asked = ModelSelection::commandSelectionResultMessage(payload->command, payload->value, payload->display);
    if (session->terminal) {
        co_await runSelection(command, *session,
                              typedSelection(&RemoteCommandRoutes::applyCommandSelection, text, asked));
        co_return;
    }
    // Without a terminal only a Claude effort choice can be recorded; any other command would have
    // to be typed, so it fails.
    if (ModelSelection::isClaudeEffortSelection(command.agentType, *payload))
        co_await recordSelection(command, asked, session->started);
    else
        co_await m_rows.fail(command.commandId, RemoteCommands::noTerminalMessage, std::nullopt);
}
