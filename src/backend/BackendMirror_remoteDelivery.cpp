#include "backend/BackendMirrorPrivate.h"

#include "agents/CodexRemoteControl.h"
#include "agents/CodexRolloutFiles.h"
#include "agents/OffMainThread.h"
#include "backend/BackendClient.h"
#include "backend/FolderListing.h"
#include "backend/RemoteCommandRoutes.h"
#include "platform/Paths.h"
#include "shared/PermissionDedup.h"
#include "shared/SessionIds.h"
#include "usage/UsageHttp.h"

#include <QJsonDocument>
#include <QPointer>
#include <QProcess>

namespace {

constexpr std::chrono::milliseconds kAppServerProgressLimit{12000};
const QString kEscInjected = QStringLiteral("ESC injected");
const QString kDirtyBufferMessage =
    QStringLiteral("Terminal injection failed and the terminal input buffer could not be cleared");

QString orNil(const std::optional<QString>& text)
{
    return text.value_or(QStringLiteral("nil"));
}

}  // namespace

/// What one prompt delivery learned about its session before trying the routes.
struct BackendMirror::PromptDelivery {
    RemotePromptCommand command;
    std::shared_ptr<RemoteCommandRoutes> routes;
    std::optional<QString> display{};
    QString text{};  ///< the prompt with its attachments' local paths
    std::optional<QString> workingDirectory{};
    std::optional<RemoteSessionTerminal> terminal{};
    bool codexEditor = false;
    bool claudeApp = false;

    [[nodiscard]] QString agentWord() const { return command.agentType.value_or(QString()).toLower(); }
    [[nodiscard]] QString agentName() const { return command.agentType.value_or(QStringLiteral("unknown")); }
    [[nodiscard]] std::optional<QString> tty() const
    {
        return terminal ? std::optional(terminal->tty) : std::nullopt;
    }
    [[nodiscard]] const QString& sid() const { return command.sessionId; }
};

// ── Prompt delivery ──────────────────────────────────────────────────────────────────────────

QCoro::Task<> BackendMirror::deliverRemotePrompt(RemotePromptCommand command)
{
    const auto routes = remoteCommandRoutes();
    command.attachmentUrls = acceptedAttachments(command);
    const QPointer<BackendMirror> alive(this);
    auto findSession = [command, routes] {
        PromptDelivery found{.command = command, .routes = routes};
        found.display = RemoteCommands::promptDisplayText(command.prompt, command.attachmentUrls);
        found.text = routes->resolvePromptAttachments(command.prompt, command.attachmentUrls);
        found.workingDirectory = routes->resolveSessionContext(command.sessionId, command.projectPath, command.agentType);
        found.terminal = routes->resolveSessionTTY(command.sessionId, found.workingDirectory, command.agentType);
        found.codexEditor = routes->isCodexVSCodeNativeSession(command.sessionId, command.agentType);
        found.claudeApp = routes->isClaudeNativeSession(command.sessionId, command.agentType);
        return found;
    };
    PromptDelivery delivery = co_await inBackground(std::move(findSession));
    if (!alive)
        co_return;
    schedulePersistSessionProjectPath(delivery.sid(), delivery.workingDirectory, command.agentType);
    realtimeLog(QStringLiteral("session=") + delivery.sid() + QStringLiteral(" tty=") + orNil(delivery.tty()));
    if (delivery.terminal && !delivery.terminal->tty.isEmpty()) {
        const bool ended = co_await deliverByTerminal(delivery);
        if (!alive || ended)
            co_return;
    }
    const bool byEditor = co_await deliverByEditorRoutes(delivery);
    if (!alive || byEditor)
        co_return;
    const bool byCodex = co_await deliverByCodexRoutes(delivery);
    if (!alive || byCodex)
        co_return;
    co_await resumeOrFail(delivery);
}

QCoro::Task<bool> BackendMirror::deliverByTerminal(PromptDelivery& delivery)
{
    const RemoteSessionTerminal terminal = *delivery.terminal;
    const QString tty = terminal.tty;
    const auto routes = delivery.routes;
    const QString sid = delivery.sid();
    const QString text = delivery.text;
    const bool hasAttachments = !delivery.command.attachmentUrls.isEmpty();
    const QPointer<BackendMirror> alive(this);
    auto inject = [routes, sid, terminal, text, hasAttachments] { return routes->injectPrompt(sid, terminal, text, hasAttachments); };
    const bool injected = co_await inBackground(std::move(inject));
    realtimeLog(QStringLiteral("terminal injection ") + (injected ? QStringLiteral("OK") : QStringLiteral("FAILED")) +
                QStringLiteral(" tty=") + tty);
    if (!injected) {
        auto readDirtyMark = [routes, sid] { return routes->isPromptBufferDirty(sid); };
        const bool dirty = co_await inBackground(std::move(readDirtyMark));
        if (!alive)
            co_return true;
        if (!dirty) {
            realtimeLog(QStringLiteral("terminal TUI injection exhausted; trying final background fallback sid=") + sid +
                        QStringLiteral(" reason=Terminal injection failed"));
            co_return false;
        }
        co_await failRemoteCommand(delivery.command.commandId, kDirtyBufferMessage, std::nullopt);
        realtimeLog(QStringLiteral("remote command failed: ") + kDirtyBufferMessage);
        co_return true;
    }
    const QString prompt = delivery.command.prompt;
    const std::optional<QString> agentType = delivery.command.agentType;
    auto readScreen = [routes, sid, terminal, prompt, agentType] { return routes->readScreenAfterPrompt(sid, terminal, prompt, agentType); };
    const RemotePromptScreen screen = co_await inBackground(std::move(readScreen));
    if (!alive)
        co_return true;
    const std::optional<QString> confirmation = screen.tuiState ? std::nullopt : screen.confirmationLine;
    co_await updateSessionModelFromTerminalResult(sid, confirmation);
    if (!alive)
        co_return true;
    const QString result = RemoteCommands::terminalUIStateMessage(
        confirmation.value_or(QStringLiteral("Prompt injected to terminal")), screen.tuiState);
    co_await completeRemoteCommand(delivery.command.commandId, result, 0);
    if (!alive)
        co_return true;
    if (!RemoteCommands::isModelOrEffortCommand(prompt))
        announceDispatch(delivery);
    realtimeLog(QStringLiteral("remote command completed: id=") + delivery.command.commandId);
    co_return true;
}

QCoro::Task<bool> BackendMirror::deliverByEditorRoutes(PromptDelivery& delivery)
{
    const auto routes = delivery.routes;
    const RemotePromptCommand command = delivery.command;
    const std::optional<QString> cwd = delivery.workingDirectory;
    const QString sid = delivery.sid();
    const QPointer<BackendMirror> alive(this);
    if (delivery.codexEditor) {
        const bool sent = co_await deliverPromptViaCodexDesktopIPC(command, cwd);
        if (!alive)
            co_return true;
        if (sent) {
            co_await completeByRoute(delivery, QStringLiteral("codex_desktop_ipc"),
                                     QStringLiteral("Prompt sent to Codex Desktop app"),
                                     QStringLiteral("codex native IDE prompt completed via desktop IPC sid=") + sid);
            co_return true;
        }
        realtimeLog(QStringLiteral("codex native IDE desktop IPC failed sid=") + sid + QStringLiteral("; continuing fallback"));
        realtimeLog(QStringLiteral("IDE bridge prompt skipped sid=") + sid +
                    (delivery.claudeApp ? QStringLiteral(" reason=claudeNativeAppOrIDE")
                                        : QStringLiteral(" reason=codexVscodeNative")));
        co_return false;
    }
    if (delivery.claudeApp) {
        realtimeLog(QStringLiteral("IDE bridge prompt skipped sid=") + sid + QStringLiteral(" reason=claudeNativeAppOrIDE"));
        co_return false;
    }
    const std::optional<QString> tty = delivery.tty();
    const QString text = delivery.text;
    auto sendToBridge = [routes, tty, cwd, command, text] {
        return routes->sendPromptViaIDETerminalBridge(tty, cwd, command.agentType, text);
    };
    const std::optional<IDETerminalBridgeDelivery> bridged = co_await inBackground(std::move(sendToBridge));
    if (!alive)
        co_return true;
    if (!bridged)
        co_return false;
    co_await completeByRoute(delivery, QStringLiteral("ide_terminal_bridge"),
                             QStringLiteral("Prompt sent via IDE terminal bridge"),
                             QStringLiteral("IDE bridge prompt completed sid=") + sid + QStringLiteral(" kind=") +
                                 bridged->kind + QStringLiteral(" app=") + bridged->appName +
                                 QStringLiteral(" terminal=") + bridged->terminalName + QStringLiteral(" id=") +
                                 bridged->terminalId);
    co_return true;
}

QCoro::Task<bool> BackendMirror::deliverByCodexRoutes(PromptDelivery& delivery)
{
    const QString sid = delivery.sid();
    const QString agent = delivery.agentWord();
    if (delivery.claudeApp && agent.contains(QLatin1String("claude")))
        realtimeLog(QStringLiteral("claude native app/IDE prompt will use resume fallback sid=") + sid +
                    QStringLiteral(" reason=noDirectInjection"));
    const RemotePromptCommand command = delivery.command;
    const std::optional<QString> cwd = delivery.workingDirectory;
    const QPointer<BackendMirror> alive(this);
    if (const std::optional<CodexRemoteSessionState> state = codexRemoteSession(sid)) {
        const bool accepted = co_await sendPromptViaCodexAppServer(*state, delivery.text, cwd, command);
        if (!alive)
            co_return true;
        if (accepted) {
            co_await recordRemoteCommandExecutionMode(command.commandId, QStringLiteral("codex_app_server"));
            co_await completeRemoteCommand(command.commandId, QStringLiteral("Prompt sent via Codex app-server"),
                                           std::nullopt);
            if (!alive)
                co_return true;
            if (delivery.display && !delivery.display->isEmpty())
                notifyRemotePromptDispatched(sid, *delivery.display,
                                             cwd ? cwd : state->projectPath ? state->projectPath : command.projectPath);
            realtimeLog(QStringLiteral("codex app-server prompt completed sid=") + sid);
            co_return true;
        }
        realtimeLog(QStringLiteral("codex app-server prompt failed sid=") + sid + QStringLiteral("; falling back to resume"));
        // A server that still holds the thread may be running the turn: only a gone one is forgotten.
        if (!d->m_codexRemoteControl || !d->m_codexRemoteControl->connectionForThread(state->fullThreadId))
            forgetCodexRemoteSession(*state);
    }
    if (!agent.contains(QLatin1String("codex")) || delivery.codexEditor)
        co_return false;
    const bool sent = co_await deliverPromptViaCodexDesktopIPC(command, cwd);
    if (!sent || !alive)
        co_return !alive;
    co_await completeByRoute(delivery, QStringLiteral("codex_desktop_ipc"), QStringLiteral("Prompt sent to Codex Desktop app"),
                             QStringLiteral("codex desktop IPC prompt completed sid=") + sid);
    co_return true;
}

QCoro::Task<bool> BackendMirror::deliverPromptViaCodexDesktopIPC(RemotePromptCommand command,
                                                                    std::optional<QString> projectPath)
{
    const QString sid = command.sessionId;
    auto resolve = [this, sid, projectPath] { return resolveCodexThreadId(sid, projectPath); };
    const QPointer<BackendMirror> alive(this);
    const std::optional<QString> threadId = co_await inBackground(std::move(resolve));
    if (!alive)
        co_return false;
    if (!threadId) {
        realtimeLog(QStringLiteral("codex desktop IPC skipped sid=") + sid + QStringLiteral(" reason=noFullThreadId"));
        co_return false;
    }
    const bool busy = d->m_sessionRows.isCommittedBusy(sid);
    auto routes = remoteCommandRoutes();
    auto send = [routes, command, thread = *threadId, busy] {
        return routes->sendPromptViaCodexDesktopIPC(command.sessionId, thread, busy, command.prompt,
                                                    command.attachmentUrls, command.model, command.effort);
    };
    co_return co_await inBackground(std::move(send));
}

QCoro::Task<bool> BackendMirror::sendPromptViaCodexAppServer(CodexRemoteSessionState state, QString text,
                                                                 std::optional<QString> cwd, RemotePromptCommand command)
{
    const QPointer<CodexRemoteControl> control = d->m_codexRemoteControl;
    if (!control)
        co_return false;
    const QString thread = state.fullThreadId;
    const std::optional<QString> project = cwd ? cwd : state.projectPath;
    const std::function<CodexRolloutFiles::CodexRolloutProgressMarker()> capture = [thread, project] {
        return CodexRolloutFiles::captureCodexRolloutProgressMarker(thread, project);
    };
    const CodexRolloutFiles::CodexRolloutProgressMarker baseline = co_await offMainThread(capture);
    if (!control)
        co_return false;
    const std::optional<QString> answering = command.commandId;
    const bool accepted = co_await control->startCodexAppServerTurn(state, text, cwd, command.model, command.effort, answering);
    if (!accepted)
        co_return false;
    // An accepted turn that never reaches the rollout did not run: the resume takes the prompt.
    const bool progressed = co_await CodexRolloutFiles::waitForCodexRolloutProgress(thread, project, baseline,
                                                                                     kAppServerProgressLimit);
    if (!progressed)
        realtimeLog(QStringLiteral("codex app-server prompt accepted without rollout progress sid=") + command.sessionId +
                    QStringLiteral("; falling back to resume"));
    co_return progressed;
}

QCoro::Task<> BackendMirror::resumeOrFail(PromptDelivery& delivery)
{
    const QString sid = delivery.sid();
    const QString agent = delivery.agentWord();
    const QString reason = delivery.terminal ? QStringLiteral("terminal injection failed") : QStringLiteral("no tty");
    const QString commandId = delivery.command.commandId;
    const bool claude = agent.contains(QLatin1String("claude"));
    if (!claude && !agent.contains(QLatin1String("codex"))) {
        const QString error = delivery.terminal ? QStringLiteral("Terminal injection failed") : RemoteCommands::noTerminalMessage;
        co_await failRemoteCommand(commandId, error, std::nullopt);
        realtimeLog(QStringLiteral("remote command failed: ") + error);
        co_return;
    }
    realtimeLog(reason + QStringLiteral(" for sid=") + sid + QStringLiteral(" agent=") + delivery.agentName() +
                (claude ? QStringLiteral("; opening Claude terminal resume") : QStringLiteral("; falling back to Codex resume")));
    const QPointer<BackendMirror> alive(this);
    co_await recordRemoteCommandExecutionMode(commandId, claude ? QStringLiteral("claude_terminal_resume")
                                                                : QStringLiteral("codex_resume"));
    if (!alive)
        co_return;
    const auto routes = delivery.routes;
    const RemotePromptCommand command = delivery.command;
    const QString text = delivery.text;
    const std::optional<QString> cwd = delivery.workingDirectory;
    const std::optional<QString> tty = delivery.tty();
    if (!claude) {
        co_await resumeCodexSessionWithPrompt(commandId, sid, text, command.model, command.effort, cwd, tty);
        co_return;
    }
    auto resume = [routes, command, text, cwd, tty] {
        return routes->resumeClaudeSessionInTerminal(command.sessionId, text, command.model, cwd, tty);
    };
    const RemoteRouteOutcome outcome = co_await inBackground(std::move(resume));
    if (alive)
        co_await finishWithRouteOutcome(commandId, outcome);
}

QCoro::Task<> BackendMirror::openClaudeTerminalForCommand(RemotePromptCommand command, bool resumeExisting)
{
    const QPointer<BackendMirror> alive(this);
    if (resumeExisting) {
        const QString route = QStringLiteral("claude_terminal_resume");
        co_await recordRemoteCommandExecutionMode(command.commandId, route);
    }
    if (!alive)
        co_return;
    auto routes = remoteCommandRoutes();
    auto open = [routes, command, resumeExisting] {
        return resumeExisting ? routes->resumeClaudeSessionInTerminal(command.sessionId, command.prompt, command.model,
                                                                      command.projectPath, std::nullopt)
                              : routes->launchClaudeSessionInTerminal(command.sessionId, command.prompt, command.model,
                                                                      command.projectPath);
    };
    const RemoteRouteOutcome outcome = co_await inBackground(std::move(open));
    if (alive)
        co_await finishWithRouteOutcome(command.commandId, outcome);
}

QCoro::Task<> BackendMirror::finishWithRouteOutcome(QString commandId, RemoteRouteOutcome outcome)
{
    // The phone opens the new session as soon as it reads its id: the row must be there first.
    if (outcome.launchedSession) {
        const QPointer<BackendMirror> alive(this);
        co_await syncSessionImmediately(*outcome.launchedSession);
        if (!alive)
            co_return;
    }
    if (outcome.completed)
        co_await completeRemoteCommand(commandId, outcome.text, outcome.durationMs);
    else
        co_await failRemoteCommand(commandId, outcome.text, outcome.durationMs);
}

QCoro::Task<> BackendMirror::completeByRoute(PromptDelivery& delivery, QString mode, QString result, QString logLine)
{
    const QPointer<BackendMirror> alive(this);
    co_await recordRemoteCommandExecutionMode(delivery.command.commandId, mode);
    if (alive)
        co_await completeRemoteCommand(delivery.command.commandId, result, std::nullopt);
    if (!alive)
        co_return;
    announceDispatch(delivery);
    realtimeLog(logLine);
}

void BackendMirror::announceDispatch(const PromptDelivery& delivery)
{
    if (!delivery.display || delivery.display->isEmpty())
        return;
    if (!delivery.command.commandId.isEmpty())
        recordDispatchedCommand(delivery.sid(), delivery.command.commandId, *delivery.display);
    notifyRemotePromptDispatched(delivery.sid(), *delivery.display,
                                 delivery.workingDirectory ? delivery.workingDirectory : delivery.command.projectPath);
}

void BackendMirror::forgetCodexRemoteSession(const CodexRemoteSessionState& state)
{
    if (state.serverProcess)
        state.serverProcess->terminate();
    d->m_codexSessions.remove({state.fullThreadId, SessionIds::compactSessionId(state.fullThreadId)});
    persistCodexRemoteSessions();
}

// ── Interrupt ────────────────────────────────────────────────────────────────────────────────

QCoro::Task<bool> BackendMirror::deliverInterrupt(QString sessionId, std::optional<QString> projectPath,
                                                     std::optional<QString> agentType)
{
    const auto routes = remoteCommandRoutes();
    auto interrupt = [routes, sessionId, projectPath, agentType] {
        const std::optional<RemoteSessionTerminal> terminal = routes->resolveSessionTTY(sessionId, projectPath, agentType);
        const std::optional<QString> tty = terminal ? std::optional(terminal->tty) : std::nullopt;
        realtimeLog(QStringLiteral("interrupt session=") + sessionId + QStringLiteral(" tty=") + orNil(tty));
        if (tty && !tty->isEmpty()) {
            const bool sent = routes->sendInterrupt(sessionId, *terminal);
            realtimeLog((sent ? QStringLiteral("ESC injection OK tty=") : QStringLiteral("ESC injection FAILED tty=")) + *tty);
            if (sent)
                return true;
        }
        const bool claudeApp = routes->isClaudeNativeSession(sessionId, agentType);
        if (claudeApp || routes->isCodexVSCodeNativeSession(sessionId, agentType)) {
            realtimeLog(QStringLiteral("IDE bridge interrupt skipped sid=") + sessionId +
                        (claudeApp ? QStringLiteral(" reason=claudeNativeAppOrIDE") : QStringLiteral(" reason=codexVscodeNative")));
            return false;
        }
        const std::optional<IDETerminalBridgeDelivery> bridged = routes->interruptViaIDEBridge(tty, projectPath, agentType);
        if (!bridged)
            return false;
        realtimeLog(QStringLiteral("IDE bridge interrupt delivered kind=") + bridged->kind + QStringLiteral(" app=") +
                    bridged->appName + QStringLiteral(" terminal=") + bridged->terminalName + QStringLiteral(" id=") +
                    bridged->terminalId);
        return true;
    };
    co_return co_await inBackground(std::move(interrupt));
}

QCoro::Task<> BackendMirror::enqueueIdleLiveStatus(QString sessionId)
{
    LiveStatusUpdate idle{.sessionId = sessionId, .state = QStringLiteral("idle")};
    co_await enqueueLiveStatus(std::move(idle));
}

QCoro::Task<> BackendMirror::handleRemoteInterruptCommand(RemotePromptCommand command)
{
    const QPointer<BackendMirror> alive(this);
    const bool delivered = co_await deliverInterrupt(command.sessionId, command.projectPath, command.agentType);
    if (!alive)
        co_return;
    if (!delivered) {
        co_await failRemoteCommand(command.commandId, RemoteCommands::noTerminalMessage, std::nullopt);
        realtimeLog(QStringLiteral("interrupt failed: id=") + command.commandId);
        co_return;
    }
    co_await enqueueIdleLiveStatus(command.sessionId);
    if (!alive)
        co_return;
    notifyRemoteInterrupt(command.sessionId, command.projectPath);
    co_await completeRemoteCommand(command.commandId, kEscInjected, std::nullopt);
    realtimeLog(QStringLiteral("interrupt delivered: id=") + command.commandId);
}

QCoro::Task<> BackendMirror::handleRemoteCommandCancellation(QJsonObject record)
{
    if (!d->m_client || record.isEmpty())
        co_return;
    const QJsonValue id = record.value(QLatin1String("id"));
    const QJsonValue sessionId = record.value(QLatin1String("session_id"));
    // The row's own completion write comes back as an update with `completed_at`: left alone.
    if (!id.isString() || !sessionId.isString() || !PermissionDedup::isSafeSessionPart(sessionId.toString()) ||
        record.value(QLatin1String("status")).toString() != QLatin1String("cancelled") ||
        record.value(QLatin1String("completed_at")).isString() || !isCommandForThisDevice(record))
        co_return;
    // Escape is pressed once per row, even when the row's update below fails and the sweep
    // finds it again.
    if (!d->m_remoteCommands.claimCancellation(id.toString()))
        co_return;
    const std::optional<QString> projectPath = record.value(QLatin1String("project_path")).isString()
                                                   ? std::optional(record.value(QLatin1String("project_path")).toString())
                                                   : std::nullopt;
    const std::optional<QString> agentType = record.value(QLatin1String("agent_type")).isString()
                                                 ? std::optional(record.value(QLatin1String("agent_type")).toString())
                                                 : std::nullopt;
    realtimeLog(QStringLiteral("interrupt request: id=") + id.toString() + QStringLiteral(" session=") + sessionId.toString());
    const QPointer<BackendMirror> alive(this);
    const bool delivered = co_await deliverInterrupt(sessionId.toString(), projectPath, agentType);
    if (!alive)
        co_return;
    if (delivered) {
        co_await enqueueIdleLiveStatus(sessionId.toString());
        if (!alive)
            co_return;
        notifyRemoteInterrupt(sessionId.toString(), projectPath);
    }
    co_await finishCancellation(id.toString(), delivered ? kEscInjected : RemoteCommands::noTerminalMessage);
    realtimeLog((delivered ? QStringLiteral("interrupt delivered: id=") : QStringLiteral("interrupt failed: id=")) +
                id.toString());
}

QCoro::Task<> BackendMirror::finishCancellation(QString commandId, QString result)
{
    BackendQuery filters(QStringLiteral("remote_commands"));
    filters.eq(QStringLiteral("id"), commandId);
    const QJsonObject values{{QStringLiteral("completed_at"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)},
                             {QStringLiteral("result"), result}};
    co_await d->m_client->update(filters, values);
}

// ── Folder browsing ──────────────────────────────────────────────────────────────────────────

QCoro::Task<> BackendMirror::handleBrowseFoldersCommand(RemotePromptCommand command)
{
    const auto listing = FolderListing::list(command.projectPath, Paths::home());
    if (const auto* failure = std::get_if<FolderListing::Failure>(&listing)) {
        co_await failRemoteCommand(command.commandId, failure->message, std::nullopt);
        co_return;
    }
    const QByteArray json = QJsonDocument(std::get<QJsonObject>(listing)).toJson(QJsonDocument::Compact);
    co_await completeRemoteCommand(command.commandId, QString::fromUtf8(json), std::nullopt);
}
