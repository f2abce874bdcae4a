/*
 * Starts a Codex session in the background for a prompt from the phone and writes the outcome to
 * the command's row. The launch is one coroutine that finds the binary, starts an app server,
 * waits until it answers, creates a thread and, when there is something to send, starts the first
 * turn. Both the facade and the remote control can disappear during a wait, so they are held by
 * guarded pointers and checked before further use. Failures go through failCodexLaunch, which also
 * closes the server connection once there is one. The session is registered last, so a launch that
 * fails on the way leaves no entry in the registry.
 */
#include "backend/BackendMirrorPrivate.h"

#include "agents/CodexAppServerConnection.h"
#include "agents/CodexAppServerProcess.h"
#include "agents/CodexRemoteControl.h"
#include "agents/CodexRolloutFiles.h"
#include "backend/RemoteCommandRoutes.h"
#include "shared/SessionIds.h"
#include "usage/UsageHttp.h"

namespace {

// Used both in the text for the phone and in the call to the host, so the two name the same
// command.
const QString kInstallCommand = QStringLiteral("npm install -g @openai/codex");
// In seconds: 1800 / 60 gives 30 minutes between two notices on the computer.
constexpr qint64 kCodexMissingCooldownSecs = 1800;

bool isBlank(const QString& text)
{
    return text.trimmed().isEmpty();
}

}  // namespace

void BackendMirror::setCodexRemoteControl(CodexRemoteControl* control)
{
    d->m_codexRemoteControl = control;
}

// The failure text of the command as well as the log text, so it is worded for the person reading
// it on the phone.
QString BackendMirror::codexMissingMessage()
{
    return QStringLiteral("Codex is not installed on your computer yet. Vestibrook copied the install command to your "
                          "computer's clipboard: open a terminal and paste ") +
           kInstallCommand + QStringLiteral(", then send the prompt again.");
}

// Tells the host that Codex is missing, at most once per cooldown. The limit covers the notice on
// the computer alone; callers still fail their command each time.
void BackendMirror::notifyCodexMissing(const QString& context)
{
    const QDateTime at = now();
    if (!d->m_codexSessions.claimMissingNotice(at, kCodexMissingCooldownSecs)) {
        realtimeLog(QStringLiteral("codex-missing notification suppressed (cooldown) context=") + context);
        return;
    }
    // Queued, so the host is called from this object's event loop after the caller has gone on. Qt
    // drops the call if this object is destroyed first.
    QMetaObject::invokeMethod(
        this, [this] { d->m_host->codexMissing(kInstallCommand); },
        Qt::QueuedConnection);
    realtimeLog(QStringLiteral("codex-missing notification delivered context=") + context);
}

QStringList BackendMirror::acceptedAttachments(const RemotePromptCommand& command) const
{
    QStringList accepted;
    for (const QString& url : command.attachmentUrls) {
        if (RemoteCommands::isBackendStorageUrl(url, d->m_environment.baseAddress))
            accepted << url;
        else
            realtimeLog(QStringLiteral("attachment refused: not in the backend's storage sid=") + command.sessionId);
    }
    return accepted;
}

// The host pointer and the terminal name are copied into the lambda, so the background search does
// not reach through this object, which may be destroyed meanwhile.
QCoro::Task<std::optional<QString>> BackendMirror::findCodexBinary(std::optional<QString> tty)
{
    auto find = [host = d->m_host, tty] { return host->findCodexBinary(tty); };
    co_return co_await inBackground(std::move(find));
}

// Passing null for the server is right as long as none is connected yet. The raw pointer is used
// before the first wait, so it cannot go stale inside this coroutine.
QCoro::Task<> BackendMirror::failCodexLaunch(QString commandId, QString error, CodexAppServerConnection* server)
{
    if (server) {
        server->close();
        // Deletion is left to the event loop, because signals or calls of the connection may still
        // be in progress.
        server->deleteLater();
    }
    co_await failRemoteCommand(std::move(commandId), std::move(error), std::nullopt);
}

QCoro::Task<> BackendMirror::launchCodexRemote(RemotePromptCommand command)
{
    // Without a backend client there is no command row to report to, so nothing is started.
    if (!d->m_client)
        co_return;
    const QString commandId = command.commandId;
    const std::optional<QString> project = command.projectPath;
    realtimeLog(QStringLiteral("codex remote launch begin command=") + commandId + QStringLiteral(" contextSid=") +
                command.sessionId + QStringLiteral(" project=") + project.value_or(QStringLiteral("nil")));
    // A missing path and an empty one are treated alike, before any process is started.
    if (!project || project->isEmpty()) {
        co_await failCodexLaunch(commandId, QStringLiteral("Project path is required to launch a Codex remote session"),
                                 nullptr);
        co_return;
    }
    // Checked after the waits below: once it is null, no member may be read and the coroutine just
    // ends.
    const QPointer<BackendMirror> alive(this);
    const std::optional<QString> codex = co_await findCodexBinary(std::nullopt);
    if (!alive)
        co_return;
    if (!codex) {
        realtimeLog(QStringLiteral("codex remote launch failed: ") + codexMissingMessage() + QStringLiteral(" command=") +
                    commandId);
        notifyCodexMissing(QStringLiteral("launch_codex_remote"));
        co_await failCodexLaunch(commandId, codexMissingMessage(), nullptr);
        co_return;
    }
    realtimeLog(QStringLiteral("codex remote launch binary=") + *codex);
    // The app-server protocol changes between releases: the log says which one ran.
    auto readVersion = [executable = *codex] { return CodexAppServerProcess::codexCLIVersion(executable); };
    // Read for the log alone. An unreadable version is logged as "unknown" and the launch goes on.
    const std::optional<QString> version = co_await inBackground(std::move(readVersion));
    if (!alive)
        co_return;
    realtimeLog(QStringLiteral("codex remote launch version=") + version.value_or(QStringLiteral("unknown")));
    // Guarded separately from the facade, since either object can go first. Later steps therefore
    // test both.
    const QPointer<CodexRemoteControl> control = d->m_codexRemoteControl;
    std::optional<CodexAppServerProcess::Launch> launch;
    if (control) {
        CodexRemoteControl* owner = control;
        // On a socket of the private runtime directory, so that a terminal interface can attach.
        launch = co_await CodexAppServerProcess::launchCodexAppServer(
            *project, *codex, CodexAppServerProcess::Listen::unixSocket, owner);
    }
    if (!alive || !control)
        co_return;
    if (!launch) {
        co_await failCodexLaunch(commandId, QStringLiteral("Failed to start Codex app-server"), nullptr);
        co_return;
    }
    const QString address = launch->address;
    realtimeLog(QStringLiteral("codex remote launch app-server started url=") + address);
    // A server that never answers is ended by the readiness wait itself.
    const QPointer<CodexAppServerConnection> server = co_await control->waitForCodexAppServerReady(*launch);
    if (!alive || !control)
        co_return;
    if (!server) {
        co_await failCodexLaunch(commandId, QStringLiteral("Codex app-server failed to become ready"), nullptr);
        co_return;
    }
    CodexAppServerConnection* starting = server;
    realtimeLog(QStringLiteral("codex remote launch app-server ready url=") + address);
    const QString cwd = *project;
    const std::optional<QString> threadId =
        co_await control->startCodexAppServerThread(starting, cwd, command.model, command.effort);
    if (!alive || !control)
        co_return;
    // From here on a failure hands the server over, so its connection is closed instead of staying
    // open without a registered session.
    if (!threadId) {
        co_await failCodexLaunch(commandId, QStringLiteral("Failed to create Codex remote thread"), server);
        co_return;
    }
    realtimeLog(QStringLiteral("codex remote launch thread created fullThreadId=") + *threadId);
    // Built before the first turn because starting that turn needs it, but not filed yet. If the
    // connection has gone by now, the process is null while the address is kept.
    const CodexRemoteSessionState state{.shortSessionId = SessionIds::compactSessionId(*threadId),
                                        .fullThreadId = *threadId,
                                        .serverURL = address,
                                        .projectPath = project,
                                        .serverProcess = server ? server->process() : nullptr,
                                        .createdAt = now()};
    const QStringList attachments = acceptedAttachments(command);
    // Decided after the attachments were filtered. A prompt of two spaces whose single attachment
    // was refused starts no turn, and the session is registered empty; the same prompt with an
    // accepted attachment does start one.
    if (!isBlank(command.prompt) || !attachments.isEmpty()) {
        QString text = command.prompt;
        if (!attachments.isEmpty()) {
            auto routes = remoteCommandRoutes();
            auto resolve = [routes, prompt = command.prompt, attachments] {
                return routes->resolvePromptAttachments(prompt, attachments);
            };
            // Resolving attachments happens in the background, and the text it returns replaces
            // the prompt. Without attachments the prompt is sent unchanged.
            text = co_await inBackground(std::move(resolve));
            if (!alive)
                co_return;
        }
        const std::optional<QString> answering = commandId;
        const bool accepted =
            co_await control->startCodexAppServerTurn(state, text, project, command.model, command.effort, answering);
        if (!alive || !control)
            co_return;
        if (!accepted) {
            co_await failCodexLaunch(commandId, QStringLiteral("Failed to materialize Codex remote thread"), server);
            co_return;
        }
        const QString thread = *threadId;
        // An accepted turn is not enough: the thread's rollout file has to appear too, since later
        // lookups of its id, folder and pending calls read that file.
        const bool recorded = co_await CodexRolloutFiles::waitForCodexRolloutFile(thread, project);
        if (!alive || !control)
            co_return;
        if (!recorded) {
            co_await failCodexLaunch(commandId, QStringLiteral("Codex remote thread did not materialize in time"), server);
            co_return;
        }
    }
    // Files the session and stores the list, so that it can be restored after a restart. It comes
    // before the command completes, so a follow-up to the reported thread finds its session.
    registerCodexRemoteSession(state);
    // Also without a first turn: the watcher ends a server that stays idle, so none is left behind.
    control->startCodexRemoteAppServerCleanupWatcher(state, true);
    // The result carries the full thread id, not the short one: thread "12ab-34" is reported as
    // "launched:12ab-34".
    co_await completeRemoteCommand(commandId, QStringLiteral("launched:") + *threadId, std::nullopt);
    realtimeLog(QStringLiteral("codex remote background launch completed contextSid=") + command.sessionId +
                QStringLiteral(" launchedSid=") + *threadId + QStringLiteral(" shortSid=") + state.shortSessionId);
}
