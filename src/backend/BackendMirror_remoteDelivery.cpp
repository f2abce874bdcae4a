// Phone prompts handed to a delivery job, interrupts and cancellations typed into a session's
// terminal, and folder listings for the phone.
#include "backend/BackendMirrorPrivate.h"

#include "agents/CodexRemoteControl.h"
#include "backend/BackendClient.h"
#include "backend/FolderListing.h"
#include "backend/PromptDeliveryJob.h"
#include "backend/RemoteCommandRoutes.h"
#include "backend/RemoteCommandRows.h"
#include "platform/Paths.h"
#include "shared/PermissionDedup.h"
#include "usage/UsageHttp.h"

#include <QJsonDocument>
#include <QPointer>

#include <QCoroFuture>

namespace {

// Written as the result of both a direct interrupt and a cancelled command.
const QString kEscInjected = QStringLiteral("ESC injected");

QString orNil(const std::optional<QString>& text)
{
    return text.value_or(QStringLiteral("nil"));
}

/// The mirror's side of a prompt delivery.
class MirrorDeliveryHost : public MirrorCommandHost {
public:
    explicit MirrorDeliveryHost(BackendMirror& mirror) : m_mirror(mirror) {}

    void persistProjectPath(const QString& sessionId, const std::optional<QString>& path,
                            const std::optional<QString>& agentType) override
    {
        // Goes through the queued variant, so the delivery does not wait for the write.
        m_mirror.schedulePersistSessionProjectPath(sessionId, path, agentType);
    }
    void recordDispatchedCommand(const QString& sessionId, const QString& commandId, const QString& prompt) override
    {
        m_mirror.recordDispatchedCommand(sessionId, commandId, prompt);
    }
    QCoro::Task<> mirrorSession(ConversationReader::ConversationInfo conversation) override
    {
        // Hands back the mirror's own task; the wrapper is no coroutine and adds no frame of its
        // own.
        return m_mirror.syncSessionImmediately(std::move(conversation));
    }
    QCoro::Task<> completeInlinePrompt(QString sessionId, std::optional<QString> folder,
                                       std::optional<ConversationReader::ConversationInfo> conversation) override
    {
        return m_mirror.markInlineRemotePromptCompleted(std::move(sessionId), std::move(folder),
                                                        std::move(conversation));
    }

private:
    // A plain reference, so the host must not be used after the mirror is gone.
    BackendMirror& m_mirror;
};

}  // namespace

// Exposes the host through its interface only; the class itself stays private to this unit.
std::unique_ptr<MirrorCommandHost> makeCommandHost(BackendMirror& mirror)
{
    return std::make_unique<MirrorDeliveryHost>(mirror);
}

// ── Prompt delivery ──────────────────────────────────────────────────────────────────────────

QCoro::Task<> BackendMirrorPrivate::runPromptDelivery(RemotePromptCommand command, PromptDeliveryKind kind)
{
    // Only ordinary deliveries have their attachments filtered here; launches and resumes pass
    // them on unchanged.
    if (kind == PromptDeliveryKind::deliver)
        command.attachmentUrls = acceptedAttachments(command);
    auto* job = new PromptDeliveryJob(command, kind,
                                      {.routes = m_routes.routes(),
                                       .rows = *m_commandRows,
                                       .host = *m_commandHost,
                                       .mirrorHost = m_host,
                                       .codexSessions = *m_codex,
                                       .codexResumes = *m_codexResumes,
                                       .codexControl = m_codexRemoteControl,
                                       .sessionRows = m_sessionRows},
                                      &q);
    // Tracked under the command id before it starts, so a cancellation that arrives early can
    // already find the job and kill it.
    m_commandJobs.track(command.commandId, job);
    // The future is taken before the start, so the job cannot finish before there is something to
    // wait on.
    QFuture<std::optional<PromptDeliveryOutcome>> delivered = job->future();
    job->start();
    // The outcome is not examined here. The wait matters because the session's next command is
    // released only after this returns.
    co_await delivered;
}

// ── Interrupt ────────────────────────────────────────────────────────────────────────────────

QCoro::Task<bool> BackendMirrorPrivate::deliverInterrupt(QString sessionId, std::optional<QString> projectPath,
                                                     std::optional<QString> agentType)
{
    // The background work gets its own share of the routes and copies of the arguments, and does
    // not touch the mirror.
    const auto routes = m_routes.routes();
    auto interrupt = [routes, sessionId, projectPath, agentType] {
        // Tries the terminal first, then the IDE bridge. If the terminal is found but the key
        // press fails, the bridge still receives that tty as a hint.
        const std::optional<RemoteSessionTerminal> terminal = routes->resolveSessionTTY(sessionId, projectPath, agentType);
        const std::optional<QString> tty = terminal ? std::optional(terminal->tty) : std::nullopt;
        BackendMirror::realtimeLog(QStringLiteral("interrupt session=") + sessionId + QStringLiteral(" tty=") + orNil(tty));
        if (tty && !tty->isEmpty()) {
            const bool sent = routes->sendInterrupt(sessionId, *terminal);
            BackendMirror::realtimeLog((sent ? QStringLiteral("ESC injection OK tty=") : QStringLiteral("ESC injection FAILED tty=")) + *tty);
            if (sent)
                return true;
        }
        // Sessions that live in a native app or in the VS Code extension stop here and report
        // failure, since the bridge addresses IDE terminals.
        const bool claudeApp = routes->isClaudeNativeSession(sessionId, agentType);
        if (claudeApp || routes->isCodexVSCodeNativeSession(sessionId, agentType)) {
            BackendMirror::realtimeLog(QStringLiteral("IDE bridge interrupt skipped sid=") + sessionId +
                        (claudeApp ? QStringLiteral(" reason=claudeNativeAppOrIDE") : QStringLiteral(" reason=codexVscodeNative")));
            return false;
        }
        const std::optional<IDETerminalBridgeDelivery> bridged = routes->interruptViaIDEBridge(tty, projectPath, agentType);
        if (!bridged)
            return false;
        BackendMirror::realtimeLog(QStringLiteral("IDE bridge interrupt delivered kind=") + bridged->kind + QStringLiteral(" app=") +
                    bridged->appName + QStringLiteral(" terminal=") + bridged->terminalName + QStringLiteral(" id=") +
                    bridged->terminalId);
        return true;
    };
    // Finding the terminal and injecting the key can block, so both happen off the mirror's
    // thread.
    co_return co_await inBackground(std::move(interrupt));
}

QCoro::Task<> BackendMirrorPrivate::enqueueIdleLiveStatus(QString sessionId)
{
    LiveStatusUpdate idle{.sessionId = sessionId, .state = QStringLiteral("idle")};
    co_await q.enqueueLiveStatus(std::move(idle));
}

QCoro::Task<> BackendMirrorPrivate::handleRemoteInterruptCommand(RemotePromptCommand command)
{
    const QPointer<BackendMirror> alive(&q);
    const bool delivered = co_await deliverInterrupt(command.sessionId, command.projectPath, command.agentType);
    if (!alive)
        co_return;
    // Failure leaves the live status alone, because the session may well still be running.
    if (!delivered) {
        co_await m_commandRows->fail(command.commandId, RemoteCommands::noTerminalMessage, std::nullopt);
        BackendMirror::realtimeLog(QStringLiteral("interrupt failed: id=") + command.commandId);
        co_return;
    }
    // The phone sees the session go idle before the command is reported complete.
    co_await enqueueIdleLiveStatus(command.sessionId);
    if (!alive)
        co_return;
    notifyRemoteInterrupt(command.sessionId, command.projectPath);
    co_await m_commandRows->complete(command.commandId, kEscInjected, std::nullopt);
    // Uses only the local command and a static function, so the guard is not needed after the last
    // wait.
    BackendMirror::realtimeLog(QStringLiteral("interrupt delivered: id=") + command.commandId);
}

// Called for realtime updates and for swept rows, so it checks everything itself: usable ids,
// cancelled status, no completion time, and this account and device.
QCoro::Task<> BackendMirror::handleRemoteCommandCancellation(QJsonObject record)
{
    if (!d->m_client || record.isEmpty())
        co_return;
    const QJsonValue id = record.value(QLatin1String("id"));
    const QJsonValue sessionId = record.value(QLatin1String("session_id"));
    // The row's own completion write comes back as an update with `completed_at`: left alone.
    if (!id.isString() || !sessionId.isString() || !PermissionDedup::isSafeSessionPart(sessionId.toString()) ||
        record.value(QLatin1String("status")).toString() != QLatin1String("cancelled") ||
        record.value(QLatin1String("completed_at")).isString() || !d->isCommandForThisDevice(record))
        co_return;
    // Escape is pressed once per row, even when the row's update below fails and the sweep
    // finds it again.
    if (!d->m_remoteCommands.claimCancellation(id.toString()))
        co_return;
    // A job still running for the command (a launch, a resume) stops with it.
    d->m_commandJobs.kill(id.toString());
    // Fields that are not strings count as absent, and terminal resolution then works without
    // them.
    const std::optional<QString> projectPath = record.value(QLatin1String("project_path")).isString()
                                                   ? std::optional(record.value(QLatin1String("project_path")).toString())
                                                   : std::nullopt;
    const std::optional<QString> agentType = record.value(QLatin1String("agent_type")).isString()
                                                 ? std::optional(record.value(QLatin1String("agent_type")).toString())
                                                 : std::nullopt;
    realtimeLog(QStringLiteral("interrupt request: id=") + id.toString() + QStringLiteral(" session=") + sessionId.toString());
    const QPointer<BackendMirror> alive(this);
    const bool delivered = co_await d->deliverInterrupt(sessionId.toString(), projectPath, agentType);
    if (!alive)
        co_return;
    // Idle status and the host's notice follow only a delivered key press.
    if (delivered) {
        co_await d->enqueueIdleLiveStatus(sessionId.toString());
        if (!alive)
            co_return;
        d->notifyRemoteInterrupt(sessionId.toString(), projectPath);
    }
    // Written in both cases: a cancellation that found no terminal is also finished, with that
    // message, and is not left for later sweeps.
    co_await d->m_commandRows->finishCancellation(id.toString(),
                                                  delivered ? kEscInjected : RemoteCommands::noTerminalMessage);
    realtimeLog((delivered ? QStringLiteral("interrupt delivered: id=") : QStringLiteral("interrupt failed: id=")) +
                id.toString());
}

// ── Folder browsing ──────────────────────────────────────────────────────────────────────────

QCoro::Task<> BackendMirrorPrivate::handleBrowseFoldersCommand(RemotePromptCommand command)
{
    // The listing is made right here on the calling thread, with the home folder passed along as
    // the second argument.
    const auto listing = FolderListing::list(command.projectPath, Paths::home());
    // The listing holds either a failure, whose message becomes the command's error, or the JSON
    // object sent back as its result text.
    if (const auto* failure = std::get_if<FolderListing::Failure>(&listing)) {
        co_await m_commandRows->fail(command.commandId, failure->message, std::nullopt);
        co_return;
    }
    const QByteArray json = QJsonDocument(std::get<QJsonObject>(listing)).toJson(QJsonDocument::Compact);
    co_await m_commandRows->complete(command.commandId, QString::fromUtf8(json), std::nullopt);
}
