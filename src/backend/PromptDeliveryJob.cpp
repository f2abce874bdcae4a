/*
 * Delivers one prompt from the phone to an agent session by trying routes in turn: its terminal,
 * an editor, the Codex app-server or desktop app, and last a resume. A route step answers true
 * when the job is over, whether delivered, failed or stopped, and false when the next route may
 * try. Slow calls run in the background on copied arguments, and the job's existence and
 * `goesOn()` are tested after the waits. A result is emitted only after the command's row is
 * written, with no route set for a failure; a stopped job emits none.
 */
#include "backend/PromptDeliveryJob.h"

#include "agents/CodexRemoteControl.h"
#include "agents/CodexRolloutFiles.h"
#include "agents/OffMainThread.h"
#include "backend/CodexRemoteSessions.h"
#include "backend/CodexResumes.h"
#include "backend/MirrorHost.h"
#include "backend/RemoteCommandRoutes.h"
#include "backend/RemoteCommandRows.h"
#include "backend/SessionRowMirror.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "usage/UsageHttp.h"

#include <QCoroFuture>

namespace {

// How long, 12 seconds, an accepted app-server turn has to show progress in its rollout. A shorter
// limit risks handing the prompt of a slow turn to the resume as well.
constexpr std::chrono::milliseconds kAppServerProgressLimit{12000};
const QString kDirtyBufferMessage =
    QStringLiteral("Terminal injection failed and the terminal input buffer could not be cleared");

QString nilOr(const std::optional<QString>& text)
{
    return text.value_or(QStringLiteral("nil"));
}

}  // namespace

/// What the delivery learned about its session before trying the routes.
struct PromptDeliveryJob::Found {
    // When this is missing or empty, the prompt is delivered but its dispatch is not announced.
    std::optional<QString> display{};
    QString text{};  ///< the prompt with its attachments' local paths
    std::optional<QString> workingDirectory{};
    // None when no terminal was found; the resume's log line and the final error text depend on
    // it.
    std::optional<RemoteSessionTerminal> terminal{};
    // Such a session is sent to the Codex desktop app and does not reach the terminal bridge.
    bool codexEditor = false;
    bool claudeApp = false;
    QString agentWord{};  ///< the agent type, lower-cased

    [[nodiscard]] std::optional<QString> tty() const
    {
        return terminal ? std::optional(terminal->tty) : std::nullopt;
    }
};

// `m_codexControl` is read from `m_services` because the parameter has been moved from by then;
// this relies on `m_services` being declared before it.
PromptDeliveryJob::PromptDeliveryJob(RemotePromptCommand command, PromptDeliveryKind kind, Services services, QObject* parent)
    : RemoteJobOf(parent),
      m_command(std::move(command)),
      m_kind(kind),
      m_services(std::move(services)),
      m_codexControl(m_services.codexControl)
{
}

PromptDeliveryJob::~PromptDeliveryJob()
{
    stopWork();
}

void PromptDeliveryJob::start()
{
    (void)run();
}

// Only a Codex resume can be killed. The other steps are not interrupted: they end at their next
// test after a wait.
void PromptDeliveryJob::stopWork()
{
    if (m_resume)
        m_resume->kill();
}

QCoro::Task<> PromptDeliveryJob::run()
{
    // Only `deliver` looks for a running session and tries the routes; the other two kinds go
    // straight to opening a Claude terminal.
    switch (m_kind) {
    case PromptDeliveryKind::deliver: co_await deliver(); break;
    case PromptDeliveryKind::resumeClaude: co_await openClaudeTerminal(true); break;
    case PromptDeliveryKind::launchClaude: co_await openClaudeTerminal(false); break;
    }
}

// ── Route by route ───────────────────────────────────────────────────────────────────────────

QCoro::Task<> PromptDeliveryJob::deliver()
{
    // Null once the job is destroyed, while `goesOn()` tells whether a living job should continue.
    // Discarding the task in `start` does not cancel the coroutine, so it can resume after the job
    // is gone and has to check both.
    const QPointer<PromptDeliveryJob> self(this);
    auto findSession = [command = m_command, routes = m_services.routes] {
        Found found;
        found.display = RemoteCommands::promptDisplayText(command.prompt, command.attachmentUrls);
        found.text = routes->resolvePromptAttachments(command.prompt, command.attachmentUrls);
        // The folder is resolved first because the terminal lookup below takes it.
        found.workingDirectory = routes->resolveSessionContext(command.sessionId, command.projectPath, command.agentType);
        found.terminal = routes->resolveSessionTTY(command.sessionId, found.workingDirectory, command.agentType);
        found.codexEditor = routes->isCodexVSCodeNativeSession(command.sessionId, command.agentType);
        found.claudeApp = routes->isClaudeNativeSession(command.sessionId, command.agentType);
        // Lower-cased for the `contains` tests further on: `Claude Code` becomes `claude code` and
        // matches `claude`. A missing type gives an empty word, which matches neither agent and so
        // cannot be resumed.
        found.agentWord = command.agentType.value_or(QString()).toLower();
        return found;
    };
    // Lives in this coroutine's frame, which waits for each route, so the routes can take it by
    // reference across their own waits.
    const Found found = co_await inBackground(std::move(findSession));
    if (!self || !goesOn())
        co_return;
    m_services.host.persistProjectPath(m_command.sessionId, found.workingDirectory, m_command.agentType);
    Log::realtime(QStringLiteral("session=") + m_command.sessionId + QStringLiteral(" tty=") + nilOr(found.tty()));
    // A terminal may be found with an empty tty; there is nothing to inject into then, and the
    // next routes are tried.
    if (found.terminal && !found.terminal->tty.isEmpty()) {
        const bool ended = co_await byTerminal(found);
        // `self` has to come first in this test, as `goesOn()` is a member call and must not run
        // on a destroyed job.
        if (!self || !goesOn() || ended)
            co_return;
    }
    const bool byEditor = co_await byEditorRoutes(found);
    if (!self || !goesOn() || byEditor)
        co_return;
    const bool byCodex = co_await byCodexRoutes(found);
    if (!self || !goesOn() || byCodex)
        co_return;
    // The last resort: it resumes the session or fails the command, so nothing is tried after it.
    co_await resumeOrFail(found);
}

// Answers false in one case only: the injection failed and the terminal's input buffer is not
// marked dirty. Then the prompt can go by another route.
QCoro::Task<bool> PromptDeliveryJob::byTerminal(const Found& found)
{
    const RemoteSessionTerminal terminal = *found.terminal;
    const auto routes = m_services.routes;
    const RemotePromptCommand command = m_command;
    const QString text = found.text;
    const QPointer<PromptDeliveryJob> self(this);
    auto inject = [routes, command, terminal, text] {
        return routes->injectPrompt(command.sessionId, terminal, text, !command.attachmentUrls.isEmpty());
    };
    const bool injected = co_await inBackground(std::move(inject));
    // Built from locals alone, so it can be logged before the job is tested.
    Log::realtime(QStringLiteral("terminal injection ") + (injected ? QStringLiteral("OK") : QStringLiteral("FAILED")) +
                  QStringLiteral(" tty=") + terminal.tty);
    if (!self || !goesOn())
        co_return true;
    if (!injected) {
        // A failed injection can leave text in the terminal's input. If it could not be cleared,
        // the command fails here and no other route is tried; otherwise the answer false lets the
        // next one take the prompt.
        auto readDirtyMark = [routes, sid = command.sessionId] { return routes->isPromptBufferDirty(sid); };
        const bool dirty = co_await inBackground(std::move(readDirtyMark));
        if (!self || !goesOn())
            co_return true;
        if (!dirty) {
            Log::realtime(QStringLiteral("terminal TUI injection exhausted; trying final background fallback sid=") +
                          command.sessionId + QStringLiteral(" reason=Terminal injection failed"));
            co_return false;
        }
        co_await m_services.rows.fail(command.commandId, kDirtyBufferMessage, std::nullopt);
        Log::realtime(QStringLiteral("remote command failed: ") + kDirtyBufferMessage);
        if (self)
            emitResult({});
        co_return true;
    }
    auto readScreen = [routes, command, terminal] {
        return routes->readScreenAfterPrompt(command.sessionId, terminal, command.prompt, command.agentType);
    };
    const RemotePromptScreen screen = co_await inBackground(std::move(readScreen));
    if (!self || !goesOn())
        co_return true;
    // A recognised screen state wins over a confirmation line: the line is then dropped, the model
    // update gets none, and the result is built from the default text and the state. Without a
    // state, the line itself becomes the text, if there is one.
    const std::optional<QString> confirmation = screen.tuiState ? std::nullopt : screen.confirmationLine;
    co_await m_services.rows.updateSessionModel(command.sessionId, confirmation);
    if (!self || !goesOn())
        co_return true;
    const QString result = RemoteCommands::terminalUIStateMessage(
        confirmation.value_or(QStringLiteral("Prompt injected to terminal")), screen.tuiState);
    co_await m_services.rows.complete(command.commandId, result, 0);
    if (!self || !goesOn())
        co_return true;
    // A command that only changes the model or the effort is completed like the others but not
    // announced as a prompt.
    if (!RemoteCommands::isModelOrEffortCommand(command.prompt))
        announceDispatch(found);
    Log::realtime(QStringLiteral("remote command completed: id=") + command.commandId);
    emitResult({.route = QStringLiteral("terminal")});
    co_return true;
}

// Picks at most one route by the kind of session: Codex in an editor goes to the desktop app, a
// Claude app session gets none here, and the rest try the terminal bridge. The Codex test comes
// first, so a session flagged as both is treated as Codex.
QCoro::Task<bool> PromptDeliveryJob::byEditorRoutes(const Found& found)
{
    const QString sid = m_command.sessionId;
    const QPointer<PromptDeliveryJob> self(this);
    if (found.codexEditor) {
        const bool sent = co_await viaCodexDesktopIPC(found.workingDirectory);
        if (!self || !goesOn())
            co_return true;
        if (sent) {
            co_await completeByRoute(found, QStringLiteral("codex_desktop_ipc"),
                                     QStringLiteral("Prompt sent to Codex Desktop app"),
                                     QStringLiteral("codex native IDE prompt completed via desktop IPC sid=") + sid);
            co_return true;
        }
        Log::realtime(QStringLiteral("codex native IDE desktop IPC failed sid=") + sid +
                      QStringLiteral("; continuing fallback"));
        Log::realtime(QStringLiteral("IDE bridge prompt skipped sid=") + sid +
                      (found.claudeApp ? QStringLiteral(" reason=claudeNativeAppOrIDE")
                                       : QStringLiteral(" reason=codexVscodeNative")));
        // The bridge is passed over as well. `byCodexRoutes` will not try the desktop app again
        // for this session, but may still use an app-server that knows it.
        co_return false;
    }
    if (found.claudeApp) {
        Log::realtime(QStringLiteral("IDE bridge prompt skipped sid=") + sid + QStringLiteral(" reason=claudeNativeAppOrIDE"));
        co_return false;
    }
    // The bridge gets the tty, which is none without a terminal, together with the folder and
    // agent type, and the text that already names the attachments' local paths.
    auto sendToBridge = [routes = m_services.routes, tty = found.tty(), cwd = found.workingDirectory,
                         agentType = m_command.agentType, text = found.text] {
        return routes->sendPromptViaIDETerminalBridge(tty, cwd, agentType, text);
    };
    const std::optional<IDETerminalBridgeDelivery> bridged = co_await inBackground(std::move(sendToBridge));
    if (!self || !goesOn())
        co_return true;
    // No delivery record means that the bridge did not take the prompt.
    if (!bridged)
        co_return false;
    co_await completeByRoute(found, QStringLiteral("ide_terminal_bridge"),
                             QStringLiteral("Prompt sent via IDE terminal bridge"),
                             QStringLiteral("IDE bridge prompt completed sid=") + sid + QStringLiteral(" kind=") +
                                 bridged->kind + QStringLiteral(" app=") + bridged->appName +
                                 QStringLiteral(" terminal=") + bridged->terminalName + QStringLiteral(" id=") +
                                 bridged->terminalId);
    co_return true;
}

QCoro::Task<bool> PromptDeliveryJob::byCodexRoutes(const Found& found)
{
    const QString sid = m_command.sessionId;
    // This only logs. The desktop route below wants a Codex agent, so a Claude session normally
    // drops through to the resume.
    if (found.claudeApp && found.agentWord.contains(QLatin1String("claude")))
        Log::realtime(QStringLiteral("claude native app/IDE prompt will use resume fallback sid=") + sid +
                      QStringLiteral(" reason=noDirectInjection"));
    const RemotePromptCommand command = m_command;
    const std::optional<QString> cwd = found.workingDirectory;
    const QPointer<PromptDeliveryJob> self(this);
    // Asked for any agent type: what counts is whether the session is known to an app-server. The
    // state is held by value, so it stays usable over the waits below.
    if (const std::optional<CodexRemoteSessionState> state = m_services.codexSessions.find(sid)) {
        const bool accepted = co_await viaCodexAppServer(*state, found.text, cwd);
        if (!self || !goesOn())
            co_return true;
        if (accepted) {
            const QString route = QStringLiteral("codex_app_server");
            co_await m_services.rows.recordExecutionMode(command.commandId, route);
            co_await m_services.rows.complete(command.commandId, QStringLiteral("Prompt sent via Codex app-server"),
                                              std::nullopt);
            if (!self || !goesOn())
                co_return true;
            // Sends only the notice, where `announceDispatch` would also record the command with
            // the host; here the command's id went to the app-server along with the turn. The
            // folder is the first one known of the session's, the app-server state's and the
            // command's.
            if (found.display && !found.display->isEmpty())
                notifyDispatched(*found.display, cwd ? cwd : state->projectPath ? state->projectPath : command.projectPath);
            Log::realtime(QStringLiteral("codex app-server prompt completed sid=") + sid);
            emitResult({.route = route});
            co_return true;
        }
        Log::realtime(QStringLiteral("codex app-server prompt failed sid=") + sid +
                      QStringLiteral("; falling back to resume"));
        // A server that still holds the thread may be running the turn: only a gone one is forgotten.
        const QPointer<CodexRemoteControl> control = m_codexControl;
        // Without a control there can be no connection either, so the session is forgotten in that
        // case too.
        if (!control || !control->connectionForThread(state->fullThreadId))
            m_services.codexSessions.forget(*state);
    }
    // `byEditorRoutes` has already tried the desktop app for a Codex editor session, so it is not
    // asked a second time.
    if (!found.agentWord.contains(QLatin1String("codex")) || found.codexEditor)
        co_return false;
    const bool sent = co_await viaCodexDesktopIPC(cwd);
    if (!self || !goesOn())
        co_return true;
    if (!sent)
        co_return false;
    co_await completeByRoute(found, QStringLiteral("codex_desktop_ipc"), QStringLiteral("Prompt sent to Codex Desktop app"),
                             QStringLiteral("codex desktop IPC prompt completed sid=") + sid);
    co_return true;
}

// The app is addressed by full thread id, which is looked up first; without one nothing is sent
// and the caller falls back.
QCoro::Task<bool> PromptDeliveryJob::viaCodexDesktopIPC(std::optional<QString> projectPath)
{
    const RemotePromptCommand command = m_command;
    auto resolve = [codex = &m_services.codexSessions, sid = command.sessionId, projectPath] {
        return codex->resolveThreadId(sid, projectPath);
    };
    const QPointer<PromptDeliveryJob> self(this);
    const std::optional<QString> threadId = co_await inBackground(std::move(resolve));
    // False does not mean a failed send here: both callers test the same condition before they
    // look at the answer.
    if (!self || !goesOn())
        co_return false;
    if (!threadId) {
        Log::realtime(QStringLiteral("codex desktop IPC skipped sid=") + command.sessionId +
                      QStringLiteral(" reason=noFullThreadId"));
        co_return false;
    }
    // Read after the lookup has returned, so the send gets the session's state as it is now and
    // not as it was before the wait.
    const bool busy = m_services.sessionRows.isCommittedBusy(command.sessionId);
    // Unlike the other routes, this one gets the original prompt and the attachment URLs, not the
    // text with local paths.
    auto send = [routes = m_services.routes, command, thread = *threadId, busy] {
        return routes->sendPromptViaCodexDesktopIPC(command.sessionId, thread, busy, command.prompt,
                                                    command.attachmentUrls, command.model, command.effort);
    };
    co_return co_await inBackground(std::move(send));
}

// True only when the turn was accepted and its rollout then moved on within the limit. No member
// is used after the first wait, so the function watches `control` and leaves testing the job to
// its caller.
QCoro::Task<bool> PromptDeliveryJob::viaCodexAppServer(CodexRemoteSessionState state, QString text,
                                                       std::optional<QString> cwd)
{
    const QPointer<CodexRemoteControl> control = m_codexControl;
    if (!control)
        co_return false;
    const RemotePromptCommand command = m_command;
    const QString thread = state.fullThreadId;
    // The rollout is looked up with the session's folder, or with the app-server's project path
    // when that is unknown.
    const std::optional<QString> project = cwd ? cwd : state.projectPath;
    const std::function<CodexRolloutFiles::CodexRolloutProgressMarker()> capture = [thread, project] {
        return CodexRolloutFiles::captureCodexRolloutProgressMarker(thread, project);
    };
    // Has to be taken before the turn starts. Taken later, it could already include the turn's
    // first output, and a running turn would look stuck.
    const CodexRolloutFiles::CodexRolloutProgressMarker baseline = co_await offMainThread(capture);
    if (!control)
        co_return false;
    const std::optional<QString> answering = command.commandId;
    const bool accepted =
        co_await control->startCodexAppServerTurn(state, text, cwd, command.model, command.effort, answering);
    if (!accepted)
        co_return false;
    // An accepted turn that never reaches the rollout did not run: the resume takes the prompt.
    const bool progressed =
        co_await CodexRolloutFiles::waitForCodexRolloutProgress(thread, project, baseline, kAppServerProgressLimit);
    if (!progressed)
        Log::realtime(QStringLiteral("codex app-server prompt accepted without rollout progress sid=") +
                      command.sessionId + QStringLiteral("; falling back to resume"));
    co_return progressed;
}

// ── Resumes ──────────────────────────────────────────────────────────────────────────────────

QCoro::Task<> PromptDeliveryJob::resumeOrFail(const Found& found)
{
    // Ends the job in every case: agents other than Claude and Codex have no resume, so their
    // command fails at once.
    const RemotePromptCommand command = m_command;
    const QString reason = found.terminal ? QStringLiteral("terminal injection failed") : QStringLiteral("no tty");
    // Claude is tested first, so an agent type naming both would be resumed as Claude.
    const bool claude = found.agentWord.contains(QLatin1String("claude"));
    const QPointer<PromptDeliveryJob> self(this);
    if (!claude && !found.agentWord.contains(QLatin1String("codex"))) {
        // The phone is told whether a terminal was found but refused the prompt or none was found
        // at all.
        const QString error =
            found.terminal ? QStringLiteral("Terminal injection failed") : RemoteCommands::noTerminalMessage;
        co_await m_services.rows.fail(command.commandId, error, std::nullopt);
        Log::realtime(QStringLiteral("remote command failed: ") + error);
        if (self)
            emitResult({});
        co_return;
    }
    Log::realtime(reason + QStringLiteral(" for sid=") + command.sessionId + QStringLiteral(" agent=") +
                  command.agentType.value_or(QStringLiteral("unknown")) +
                  (claude ? QStringLiteral("; opening Claude terminal resume")
                          : QStringLiteral("; falling back to Codex resume")));
    const QString route = claude ? QStringLiteral("claude_terminal_resume") : QStringLiteral("codex_resume");
    // Recorded before the resume begins, so the row names the route while the resume is still
    // running.
    co_await m_services.rows.recordExecutionMode(command.commandId, route);
    if (!self || !goesOn())
        co_return;
    if (!claude) {
        co_await resumeCodex(found);
        co_return;
    }
    // Passes the tty of the terminal that failed, or none, along with the text that names local
    // attachment paths.
    auto resume = [routes = m_services.routes, command, text = found.text, cwd = found.workingDirectory,
                   tty = found.tty()] {
        return routes->resumeClaudeSessionInTerminal(command.sessionId, text, command.model, cwd, tty);
    };
    const RemoteRouteOutcome outcome = co_await inBackground(std::move(resume));
    if (self && goesOn())
        co_await finishWithRouteOutcome(route, outcome);
}

QCoro::Task<> PromptDeliveryJob::resumeCodex(const Found& found)
{
    const RemotePromptCommand command = m_command;
    // Kept in a member so that `stopWork` can kill the resume when the job is stopped or
    // destroyed.
    m_resume = m_services.codexResumes.start({.commandId = command.commandId,
                                              .sessionId = command.sessionId,
                                              .prompt = found.text,
                                              .model = command.model,
                                              .effort = command.effort,
                                              .projectPath = found.workingDirectory,
                                              .tty = found.tty()});
    QFuture<std::optional<CodexResumeOutcome>> resumed = m_resume->future();
    const QPointer<PromptDeliveryJob> self(this);
    const std::optional<CodexResumeOutcome> outcome = co_await resumed;
    // Without an outcome there is nothing to report: no row is written and no result is emitted.
    if (!self || !goesOn() || !outcome)
        co_return;
    if (!outcome->completed) {
        // On failure the outcome's text is the error shown for the command, with the time the
        // attempt took.
        co_await m_services.rows.fail(command.commandId, outcome->text, outcome->durationMs);
        if (self)
            emitResult({});
        co_return;
    }
    // Comes before the completion, so the host has been given the resumed conversation by the time
    // the command reads as done.
    co_await m_services.host.completeInlinePrompt(command.sessionId, outcome->folder, outcome->conversation);
    if (!self || !goesOn())
        co_return;
    co_await m_services.rows.complete(command.commandId, outcome->text, outcome->durationMs);
    if (self)
        emitResult({.route = QStringLiteral("codex_resume")});
}

// Serves the two kinds that skip the search of `deliver`. The prompt and project path are
// therefore used as the command gives them, with no attachments resolved and no tty to pass on.
// Only a resume records its execution mode in advance.
QCoro::Task<> PromptDeliveryJob::openClaudeTerminal(bool resumeExisting)
{
    const RemotePromptCommand command = m_command;
    const QString route = QStringLiteral("claude_terminal_resume");
    const QPointer<PromptDeliveryJob> self(this);
    if (resumeExisting) {
        co_await m_services.rows.recordExecutionMode(command.commandId, route);
        if (!self || !goesOn())
            co_return;
    }
    auto open = [routes = m_services.routes, command, resumeExisting] {
        return resumeExisting ? routes->resumeClaudeSessionInTerminal(command.sessionId, command.prompt, command.model,
                                                                      command.projectPath, std::nullopt)
                              : routes->launchClaudeSessionInTerminal(command.sessionId, command.prompt, command.model,
                                                                      command.projectPath);
    };
    const RemoteRouteOutcome outcome = co_await inBackground(std::move(open));
    // The route reported differs by kind: a new session counts as a launch, an existing one as a
    // resume.
    if (self && goesOn())
        co_await finishWithRouteOutcome(resumeExisting ? route : QStringLiteral("claude_terminal_launch"), outcome);
}

QCoro::Task<> PromptDeliveryJob::finishWithRouteOutcome(QString route, RemoteRouteOutcome outcome)
{
    const QPointer<PromptDeliveryJob> self(this);
    // The phone opens the new session as soon as it reads its id: the row must be there first.
    if (outcome.launchedSession) {
        co_await m_services.host.mirrorSession(*outcome.launchedSession);
        if (!self || !goesOn())
            co_return;
    }
    // Decided by `completed` alone: a session mirrored above does not by itself make the command a
    // success.
    if (outcome.completed)
        co_await m_services.rows.complete(m_command.commandId, outcome.text, outcome.durationMs);
    else
        co_await m_services.rows.fail(m_command.commandId, outcome.text, outcome.durationMs);
    if (self)
        emitResult(outcome.completed ? PromptDeliveryOutcome{.route = route} : PromptDeliveryOutcome{});
}

// The shared ending of the routes that deliver without a terminal or resume. The route is
// recorded, then the command is completed, and only after both writes is the dispatch announced
// and the result emitted; a job stopped in between announces nothing.
QCoro::Task<> PromptDeliveryJob::completeByRoute(const Found& found, QString route, QString result, QString logLine)
{
    const QPointer<PromptDeliveryJob> self(this);
    co_await m_services.rows.recordExecutionMode(m_command.commandId, route);
    if (!self || !goesOn())
        co_return;
    co_await m_services.rows.complete(m_command.commandId, result, std::nullopt);
    if (!self || !goesOn())
        co_return;
    announceDispatch(found);
    Log::realtime(logLine);
    emitResult({.route = route});
}

void PromptDeliveryJob::announceDispatch(const Found& found)
{
    // A prompt with nothing to display is neither recorded nor announced.
    if (!found.display || found.display->isEmpty())
        return;
    // Without a command id there is nothing to record the dispatch under, but the notice below
    // still goes out.
    if (!m_command.commandId.isEmpty())
        m_services.host.recordDispatchedCommand(m_command.sessionId, m_command.commandId, *found.display);
    notifyDispatched(*found.display, found.workingDirectory ? found.workingDirectory : m_command.projectPath);
}

// Posted to the main queue, so the host hears of the prompt after the current step. The closure
// holds copies and not the job, which may be gone by the time it runs.
void PromptDeliveryJob::notifyDispatched(const QString& text, const std::optional<QString>& folder)
{
    MainQueue::post([host = m_services.mirrorHost, sessionId = m_command.sessionId, text, folder] {
        host->remotePromptDispatched(sessionId, text, folder);
    });
}
