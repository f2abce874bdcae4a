#pragma once

#include "backend/MirrorParts.h"
#include "backend/RemoteCommand.h"
#include "backend/RemoteCommandQueue.h"
#include "backend/RemoteJob.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class BackendQuery;
class CodexRemoteControl;
class CodexRemoteSessions;
class CodexResumes;
class LiveStatusSync;
class MirrorHost;
class PermissionPublisher;
class ProjectSessionsLoader;
class PromptDeliveryHost;
class RealtimeSubscriptions;
class RemoteCommandPoll;
class RemoteCommandRoutesSlot;
class RemoteCommandRows;
class RemoteModeSync;
class SessionRowMirror;
class TerminalCommands;
enum class PromptDeliveryKind : int;
struct RealtimeChange;

/// The phone's commands: the rows it inserts into `remote_commands`, taken by realtime insert and
/// by a poll, run only for the paired account and this device, one at a time per session; each
/// is deferred behind a permission, de-duplicated, queued, expired, then handed to its execution
/// mode's handler (the long flows as jobs, killed when the phone cancels their command). Main
/// thread only.
class RemoteCommandRouter : public QObject {
    Q_OBJECT

public:
    /// What the commands reach; every reference must outlive the router. `host`, `routes` and
    /// `codexControl` are the mirror's slots, read at each use.
    struct Services {
        MirrorParts parts;
        QString baseAddress;
        std::chrono::milliseconds pollInterval;
        const std::shared_ptr<MirrorHost>& host;
        const RemoteCommandRoutesSlot& routes;
        const QPointer<CodexRemoteControl>& codexControl;
        const PermissionPublisher& permissions;
        RemoteCommandRows& rows;
        TerminalCommands& terminalCommands;
        ProjectSessionsLoader& projectSessions;
        CodexRemoteSessions& codexSessions;
        CodexResumes& codexResumes;
        RemoteModeSync& remoteMode;
        LiveStatusSync& liveStatus;
        PromptDeliveryHost& deliveryHost;
        SessionRowMirror& sessionRows;
    };

    explicit RemoteCommandRouter(Services services, QObject* parent = nullptr);
    ~RemoteCommandRouter() override;

    /// Joins the commands' channel, once.
    void subscribe(RealtimeSubscriptions& realtime);
    /// Starts the poll, which also sweeps the cancelled rows.
    void startPolling();

    /// The one entry of every command.
    QCoro::Task<> process(RemotePromptCommand command, QString source);
    /// Starts the first command held back behind the session's answered permission.
    void drainAfterPermission(const QString& sessionId);
    /// Cancelled rows not handled yet: the session is interrupted.
    QCoro::Task<> sweepCancelled();
    /// A row the phone set to "cancelled": its job is killed and Escape pressed in the session's
    /// terminal, once.
    QCoro::Task<> handleCancellation(QJsonObject record);

private:
    /// Pending rows of the account, oldest first, ten at a time.
    QCoro::Task<> poll();
    /// This account's command rows that `narrow` selects; none when there is no account to write
    /// for, the select failed, or the router went away meanwhile.
    QCoro::Task<std::optional<QJsonArray>> selectOwnCommands(std::function<void(BackendQuery&)> narrow);
    void handleChange(const RealtimeChange& change);
    /// The row is the paired account's and names this device or none.
    [[nodiscard]] bool isForThisDevice(const QJsonObject& row) const;
    [[nodiscard]] bool deferBehindPermission(const RemotePromptCommand& command, const QString& source);
    QCoro::Task<> route(RemotePromptCommand command, QString source);
    QCoro::Task<> announcePromptRun(RemotePromptCommand command);
    /// Releases a finished command and starts its session's next queued one.
    void drainQueued(const QString& commandId, const QString& sessionId, const QString& source);

    // The handlers.
    QCoro::Task<> interrupt(RemotePromptCommand command);
    QCoro::Task<> browseFolders(RemotePromptCommand command);
    /// A project's sessions for the phone.
    QCoro::Task<> loadProjectSessions(RemotePromptCommand command);
    /// Runs the command's prompt delivery as a job of its own until it ends.
    QCoro::Task<> deliverPrompt(RemotePromptCommand command, PromptDeliveryKind kind);
    /// Starts Codex in the command's project and answers the row with "launched:<thread id>".
    QCoro::Task<> launchCodex(RemotePromptCommand command);

    /// Escape in the session's terminal, else the editor bridge's interrupt.
    QCoro::Task<bool> deliverInterrupt(QString sessionId, std::optional<QString> projectPath,
                                       std::optional<QString> agentType);
    QCoro::Task<> enqueueIdleLiveStatus(QString sessionId);
    /// The command's attachments that come from the backend's storage; the others are logged and dropped.
    [[nodiscard]] QStringList acceptedAttachments(const RemotePromptCommand& command) const;
    /// Tell the host on the main thread.
    void notifyInterrupt(const QString& sessionId, const std::optional<QString>& projectPath);
    void notifyPromptDispatched(const QString& sessionId, const QString& text, const std::optional<QString>& projectPath);

    const Services m_services;
    RealtimeSubscriptions* m_realtime = nullptr;  // given at start
    RemoteCommandQueue m_queue;
    /// The jobs of the commands running now.
    RemoteJobs m_jobs;
    std::unique_ptr<RemoteCommandPoll> m_poll;  // made at start
};
