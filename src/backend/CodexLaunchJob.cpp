/*
 * Launches a Codex session for a remote prompt as one coroutine: it finds the binary, starts an
 * app-server with a thread, runs a first turn if there is something to say, then registers the
 * session and reports "launched:" with the thread id. The job can be killed or destroyed during
 * any wait, so after each one the code checks its QPointer before it reads a member again. Until
 * the session is registered the job has to end the server itself: fail() does so and reports the
 * error, while a stopped job closes it without a result from here.
 */
#include "backend/CodexLaunchJob.h"

#include "agents/CodexAppServerConnection.h"
#include "agents/CodexAppServerProcess.h"
#include "agents/CodexRemoteControl.h"
#include "agents/CodexRolloutFiles.h"
#include "backend/CodexRemoteSessions.h"
#include "backend/MirrorHost.h"
#include "backend/RemoteCommandRoutes.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "shared/SessionIds.h"
#include "usage/UsageHttp.h"

CodexLaunchJob::CodexLaunchJob(RemotePromptCommand command, const std::shared_ptr<MirrorHost>& host,
                               QPointer<CodexRemoteControl> control, CodexRemoteSessions& sessions,
                               std::shared_ptr<RemoteCommandRoutes> routes, const Clock& clock, QObject* parent)
    : RemoteJobOf(parent),
      m_command(std::move(command)),
      m_host(host),
      m_control(std::move(control)),
      m_sessions(sessions),
      m_routes(std::move(routes)),
      m_clock(clock)
{
}

void CodexLaunchJob::start()
{
    (void)run();
}

// Takes the job through its QPointer, so it can be asked after a wait the job did not survive; the
// null test has to come first. It is more than a question: when the control is gone it also kills
// the job.
bool CodexLaunchJob::stops(const QPointer<CodexLaunchJob>& self)
{
    if (!self || self->isKilled())
        return true;
    // Without the control nothing can go on, and nothing is written.
    if (!self->m_control) {
        self->kill();
        return true;
    }
    return false;
}

// Accepts null, which is also what a QPointer yields once the connection is deleted. Deletion is
// left to the event loop, so code further up the stack that still uses the connection can finish.
void CodexLaunchJob::endServer(CodexAppServerConnection* server)
{
    if (server) {
        server->close();
        server->deleteLater();
    }
}

// Gives the job its result, so callers return right after it and touch nothing more. `server` is
// null for failures that come before a connection exists.
void CodexLaunchJob::fail(const QString& error, CodexAppServerConnection* server)
{
    endServer(server);
    emitResult({.completed = false, .text = error});
}

bool CodexLaunchJob::endsAfterServerStep(const QPointer<CodexLaunchJob>& self, CodexAppServerConnection* server,
                                         bool succeeded, const QString& failure)
{
    // The stop is tested before the outcome, so a step that failed because the job was killed is
    // not reported as an error. True tells the caller to return at once, with the server already
    // ended.
    if (stops(self)) {
        endServer(server);
        return true;
    }
    if (!succeeded) {
        self->fail(failure, server);
        return true;
    }
    return false;
}

QCoro::Task<> CodexLaunchJob::run()
{
    const QString commandId = m_command.commandId;
    const std::optional<QString> project = m_command.projectPath;
    Log::realtime(QStringLiteral("codex remote launch begin command=") + commandId + QStringLiteral(" contextSid=") +
                m_command.sessionId + QStringLiteral(" project=") + project.value_or(QStringLiteral("nil")));
    if (!project || project->isEmpty()) {
        fail(QStringLiteral("Project path is required to launch a Codex remote session"), nullptr);
        co_return;
    }
    const QPointer<CodexLaunchJob> self(this);
    // The lambda holds its own reference to the host instead of `this`, because the job may be
    // gone while the search still runs in the background.
    auto find = [host = m_host] { return host->findCodexBinary(std::nullopt); };
    const std::optional<QString> codex = co_await inBackground(std::move(find));
    if (!self || !goesOn())
        co_return;
    if (!codex) {
        Log::realtime(QStringLiteral("codex remote launch failed: ") + CodexRemoteSessions::missingMessage() +
                    QStringLiteral(" command=") + commandId);
        m_sessions.notifyMissing(QStringLiteral("launch_codex_remote"));
        fail(CodexRemoteSessions::missingMessage(), nullptr);
        co_return;
    }
    Log::realtime(QStringLiteral("codex remote launch binary=") + *codex);
    // startThread() fills these two through references. They live in this coroutine's frame, which
    // stays in place while the call is awaited.
    QPointer<CodexAppServerConnection> server;
    QString address;
    const std::optional<QString> threadId = co_await startThread(*codex, server, address);
    // Nothing is left to clean up or report: startThread() has already failed the job or found it
    // stopped.
    if (!threadId)
        co_return;
    // From here the server belongs to this method, so each early way out has to end it or know
    // that it was ended.
    if (!self || !goesOn()) {
        endServer(server);
        co_return;
    }
    const CodexRemoteSessionState state{.shortSessionId = SessionIds::compactSessionId(*threadId),
                                        .fullThreadId = *threadId,
                                        .serverURL = address,
                                        .projectPath = project,
                                        .serverProcess = server ? server->process() : nullptr,
                                        .createdAt = m_clock.now()};
    // A prompt of blanks without attachments starts no turn and leaves the thread empty;
    // attachments alone are enough for one.
    if (!m_command.prompt.trimmed().isEmpty() || !m_command.attachmentUrls.isEmpty()) {
        const bool started = co_await startFirstTurn(state, server);
        // A killed turn left its server up; a failed one ended it.
        if (!self || !goesOn()) {
            endServer(server);
            co_return;
        }
        if (!started)
            co_return;
    }
    // Registered only after a requested first turn has succeeded, so a failed launch leaves no
    // entry behind.
    m_sessions.registerSession(state);
    // Also without a first turn: the watcher ends a server that stays idle, so none is left behind.
    m_control->startCodexRemoteAppServerCleanupWatcher(state, true);
    Log::realtime(QStringLiteral("codex remote background launch completed contextSid=") + m_command.sessionId +
                QStringLiteral(" launchedSid=") + *threadId + QStringLiteral(" shortSid=") + state.shortSessionId);
    emitResult({.completed = true, .text = QStringLiteral("launched:") + *threadId});
}

// Returns the thread id and hands server and address back through the references. No id means the
// job has already been failed or stopped. `codex` is taken by value so that the coroutine owns its
// copy across the waits.
QCoro::Task<std::optional<QString>> CodexLaunchJob::startThread(QString codex,
                                                                QPointer<CodexAppServerConnection>& server,
                                                                QString& address)
{
    const QPointer<CodexLaunchJob> self(this);
    // The app-server protocol changes between releases: the log says which one ran.
    auto readVersion = [codex] { return CodexAppServerProcess::codexCLIVersion(codex); };
    // Serves the log alone: an unknown version does not stop the launch.
    const std::optional<QString> version = co_await inBackground(std::move(readVersion));
    if (!self || !goesOn())
        co_return std::nullopt;
    Log::realtime(QStringLiteral("codex remote launch version=") + version.value_or(QStringLiteral("unknown")));
    // A copy outside the job: after a wait that the job did not survive, `m_control` can no longer
    // be read, but this still tells whether the control lives.
    const QPointer<CodexRemoteControl> control = m_control;
    if (stops(self))
        co_return std::nullopt;
    CodexRemoteControl* owner = control;
    // On a socket of the private runtime directory, so that a terminal interface can attach.
    const std::optional<CodexAppServerProcess::Launch> launch = co_await CodexAppServerProcess::launchCodexAppServer(
        *m_command.projectPath, codex, CodexAppServerProcess::Listen::unixSocket, owner);
    // The process is running but has no connection yet, so endServer() could not reach it and it
    // is stopped directly.
    if (stops(self)) {
        // The process is the control's child: gone with it.
        if (launch && control)
            CodexAppServerProcess::stopServer(launch->process);
        co_return std::nullopt;
    }
    if (!launch) {
        fail(QStringLiteral("Failed to start Codex app-server"), nullptr);
        co_return std::nullopt;
    }
    address = launch->address;
    Log::realtime(QStringLiteral("codex remote launch app-server started url=") + address);
    // A server that never answers is ended by the readiness wait itself.
    server = co_await control->waitForCodexAppServerReady(*launch);
    // A null server is the failure here; fail() accepts it and only reports.
    if (endsAfterServerStep(self, server, !server.isNull(), QStringLiteral("Codex app-server failed to become ready")))
        co_return std::nullopt;
    CodexAppServerConnection* starting = server;
    Log::realtime(QStringLiteral("codex remote launch app-server ready url=") + address);
    const std::optional<QString> threadId = co_await control->startCodexAppServerThread(
        starting, *m_command.projectPath, m_command.model, m_command.effort);
    if (endsAfterServerStep(self, server, threadId.has_value(), QStringLiteral("Failed to create Codex remote thread")))
        co_return std::nullopt;
    Log::realtime(QStringLiteral("codex remote launch thread created fullThreadId=") + *threadId);
    co_return threadId;
}

// False has two meanings: the job was stopped and the server is still up for run() to end, or the
// turn failed and fail() has ended it. The parameters are copies, since they are used after waits.
QCoro::Task<bool> CodexLaunchJob::startFirstTurn(CodexRemoteSessionState state,
                                                 QPointer<CodexAppServerConnection> server)
{
    const QPointer<CodexLaunchJob> self(this);
    QString text = m_command.prompt;
    if (!m_command.attachmentUrls.isEmpty()) {
        // Routes, prompt and attachments are copied into the lambda, so the background work does
        // not depend on the job. Its result replaces the plain prompt as the text of the turn.
        auto resolve = [routes = m_routes, prompt = m_command.prompt, attachments = m_command.attachmentUrls] {
            return routes->resolvePromptAttachments(prompt, attachments);
        };
        text = co_await inBackground(std::move(resolve));
        if (!self || !goesOn())
            co_return false;
    }
    const QPointer<CodexRemoteControl> control = m_control;
    if (stops(self))
        co_return false;
    const std::optional<QString> answering = m_command.commandId;
    const bool accepted = co_await control->startCodexAppServerTurn(state, text, state.projectPath, m_command.model,
                                                                    m_command.effort, answering);
    if (stops(self))
        co_return false;
    if (!accepted) {
        fail(QStringLiteral("Failed to materialize Codex remote thread"), server);
        co_return false;
    }
    // An accepted turn is not enough: the launch counts only once the thread's rollout file has
    // appeared.
    const bool recorded = co_await CodexRolloutFiles::waitForCodexRolloutFile(state.fullThreadId, state.projectPath);
    if (stops(self))
        co_return false;
    if (!recorded) {
        fail(QStringLiteral("Codex remote thread did not materialize in time"), server);
        co_return false;
    }
    co_return true;
}
