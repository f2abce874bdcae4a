// The phone's Codex sessions as the facade hands them on: the registry, the jobs that launch and
// resume sessions, and the rows their output becomes.
#include "backend/BackendMirrorPrivate.h"

#include "agents/CodexRemoteControl.h"
#include "backend/CodexLaunchJob.h"
#include "backend/RemoteCommandRoutes.h"
#include "platform/TerminalLauncher.h"

#include <QCoroFuture>

void BackendMirror::setCodexRemoteControl(CodexRemoteControl* control)
{
    d->m_codexRemoteControl = control;
}

std::optional<CodexRemoteSessionState> BackendMirror::codexRemoteSession(const QString& id) const
{
    return d->m_codex->find(id);
}

void BackendMirror::forgetCodexRemoteSession(const QString& fullThreadId)
{
    d->m_codex->forget(fullThreadId);
}

void BackendMirror::publishCodexResponseChunks(const QString& commandId,
                                               const QList<CodexAppServerProtocol::ParsedChunk>& chunks)
{
    d->m_codexChunks->publish(commandId, chunks);
}

bool BackendMirror::openCodexRemoteTUI(const QString& sessionId)
{
    return d->m_codex->openTerminal(sessionId, terminalLauncher.get());
}

CodexResumes& BackendMirror::codexResumes()
{
    return *d->m_codexResumes;
}

bool BackendMirror::deliverCodexResumePTYDecision(const QString& sessionId, const QString& decision,
                                                  const QString& tool, const QString& description)
{
    return d->m_codexResumes->deliverDecision(sessionId, decision, tool, description);
}

bool BackendMirror::sendCodexDesktopIPCPermission(const QString& sessionId, const QString& decision,
                                                  const QString& tool, const QString& description) const
{
    // The committed row supplies the project folder. A session without a row is still passed on,
    // with no folder, so the decision is not dropped here.
    const std::optional<SessionRow> row = d->m_sessionRows.committed(sessionId);
    return d->m_codex->sendDesktopPermission(sessionId, row ? row->projectPath : std::nullopt, decision, tool,
                                             description);
}

// Keeps the order of the URLs that lie in the backend's storage and leaves out the others. A
// refusal is logged with the session id but not the URL. The result is empty when none qualifies,
// so callers can test isEmpty().
QStringList BackendMirrorPrivate::acceptedAttachments(const RemotePromptCommand& command) const
{
    QStringList accepted;
    for (const QString& url : command.attachmentUrls) {
        if (RemoteCommands::isBackendStorageUrl(url, m_environment.baseAddress))
            accepted << url;
        else
            BackendMirror::realtimeLog(QStringLiteral("attachment refused: not in the backend's storage sid=") + command.sessionId);
    }
    return accepted;
}

// Takes the command by value because the coroutine still reads its id after the wait for the job,
// when the caller's copy may be gone.
QCoro::Task<> BackendMirrorPrivate::launchCodexRemote(RemotePromptCommand command)
{
    if (!m_client)
        co_return;
    if (command.projectPath && !command.projectPath->isEmpty())
        command.attachmentUrls = acceptedAttachments(command);
    auto* job = new CodexLaunchJob(command, m_host, m_codexRemoteControl, *m_codex, m_routes.routes(),
                                   *m_environment.clock, &q);
    m_commandJobs.track(command.commandId, job);
    // The future is taken before start(), so the outcome reaches this coroutine even when the job
    // ends quickly.
    QFuture<std::optional<CodexLaunchOutcome>> launched = job->future();
    job->start();
    // The facade can be destroyed while the job runs, and the members used below would go with it.
    // Nothing of this object may be touched after the wait until the pointer has been checked.
    const QPointer<BackendMirror> alive(&q);
    const std::optional<CodexLaunchOutcome> outcome = co_await launched;
    // No outcome means there is nothing to report, and the command's row is left as it is.
    if (!alive || !outcome)
        co_return;
    // The same text field serves both endings: it is the result of a completed launch and the
    // error of a failed one. No duration is given in either case.
    if (outcome->completed)
        co_await m_commandRows->complete(command.commandId, outcome->text, std::nullopt);
    else
        co_await m_commandRows->fail(command.commandId, outcome->text, std::nullopt);
}
