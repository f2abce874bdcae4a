#pragma once

// The mirror's own state; only the mirror's .cpp files include this.

#include "backend/AccountLink.h"
#include "backend/AgentMirrorSync.h"
#include "backend/BackendMirror.h"
#include "backend/BackendQuery.h"
#include "backend/BackendRows.h"
#include "backend/CodexRemoteSessions.h"
#include "backend/CodexResponseChunks.h"
#include "backend/CodexResumes.h"
#include "backend/DonePushNotifier.h"
#include "backend/FunctionsClient.h"
#include "backend/InputTerminalFinder.h"
#include "backend/LiveActivityPublisher.h"
#include "backend/LiveStatusSync.h"
#include "backend/LocalTerminalInput.h"
#include "backend/MirrorLog.h"
#include "backend/MirrorPermissionHost.h"
#include "backend/PermissionBridge.h"
#include "backend/PermissionRows.h"
#include "backend/PreferencesSync.h"
#include "backend/RealtimeSubscriptions.h"
#include "backend/RemoteCommand.h"
#include "backend/RemoteCommandRoutes.h"
#include "backend/RemoteCommandQueue.h"
#include "backend/PromptDeliveryJob.h"
#include "backend/RemoteCommandPoll.h"
#include "backend/RemoteCommandRows.h"
#include "backend/RemoteModeSync.h"
#include "backend/RemoteJob.h"
#include "backend/SessionRowMirror.h"
#include "backend/ProjectSessionsLoader.h"
#include "backend/SessionBackfills.h"
#include "backend/SessionRowsSync.h"
#include "backend/StaleSessionCleanup.h"
#include "backend/TerminalCommands.h"
#include "backend/ClockDelays.h"
#include "backend/MirrorSyncHost.h"
#include "backend/TurnRows.h"
#include "backend/TurnsSync.h"
#include "backend/TurnsSyncScheduler.h"
#include "backend/UploaderTypes.h"
#include "shared/Agent.h"
#include "transcripts/ConversationInfo.h"
#include "usage/AgentUsage.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QStringList>

#include <QCoroTask>

#include <chrono>
#include <functional>

#include <future>
#include <memory>
#include <mutex>
#include <optional>

class BackendClient;
class ClockTimer;
class CodexRemoteControl;
class DeviceInventorySync;
class RemoteCommandRoutes;
struct RemoteSessionTerminal;
struct TerminalCommandResult;
struct TuiState;
class SerialQueue;
class QTimer;

/// The mirror's side of the prompt deliveries and terminal commands it starts.
struct MirrorCommandHost : PromptDeliveryHost, TerminalCommands::Host {};
[[nodiscard]] std::unique_ptr<MirrorCommandHost> makeCommandHost(BackendMirror& mirror);

struct BackendMirrorPrivate {

    BackendMirrorPrivate(BackendMirror& face, BackendMirror::Environment environment);
    ~BackendMirrorPrivate();

    void start();
    [[nodiscard]] QDateTime now() const;
    /// The paired account while a client and a device id exist; absent otherwise.
    [[nodiscard]] std::optional<QString> mirrorUserId() const;
    /// Runs `work` on the main thread `delay` from now on the mirror's clock, unless the uploader is gone.
    void afterDelay(std::chrono::milliseconds delay, std::function<void()> work);
    void subscribeRemoteCommands();

    // Session rows.
    [[nodiscard]] SessionRow buildMirrorRow(const ConversationReader::ConversationInfo& conversation,
                                            const QString& userId, const std::optional<CodexSubagentCounts>& codexChildren);
    SessionUploadCommit prepareSessionUploadCommit(const SessionRow& row);

    // Remote commands: intake, guard, queue and router.
    void startRemoteCommandPolling();
    /// Pending rows of the account, oldest first, ten at a time.
    QCoro::Task<> pollRemoteCommands();
    void handleRemoteCommandChange(const RealtimeChange& change);
    /// The row is the paired account's and names this device or none.
    [[nodiscard]] bool isCommandForThisDevice(const QJsonObject& row) const;
    void ignoreRemoteCommand(const QString& commandId);
    [[nodiscard]] bool deferBehindPermission(const RemotePromptCommand& command, const QString& source);
    QCoro::Task<> routeRemoteCommand(RemotePromptCommand command, QString source);
    QCoro::Task<> announceRemotePromptRun(RemotePromptCommand command);
    /// Releases a finished command and starts its session's next queued one.
    void drainQueuedRemoteCommands(const QString& commandId, const QString& sessionId, const QString& source);
    /// A project's sessions for the phone.
    QCoro::Task<> handleLoadProjectSessionsCommand(RemotePromptCommand command);


    // Commands run for the phone.
    /// Tells the host on the main thread.
    void notifyRemoteInterrupt(const QString& sessionId, const std::optional<QString>& projectPath);
    QCoro::Task<> handleRemoteInterruptCommand(RemotePromptCommand command);
    QCoro::Task<> handleBrowseFoldersCommand(RemotePromptCommand command);
    /// Escape in the session's terminal, else the editor bridge's interrupt.
    QCoro::Task<bool> deliverInterrupt(QString sessionId, std::optional<QString> projectPath,
                                       std::optional<QString> agentType);
    QCoro::Task<> enqueueIdleLiveStatus(QString sessionId);
    /// Runs the command's prompt delivery as a job of its own until it ends.
    QCoro::Task<> runPromptDelivery(RemotePromptCommand command, PromptDeliveryKind kind);
    // Codex commands, each run as a job of its own.
    /// The command's attachments that come from the backend's storage; the others are logged and dropped.
    [[nodiscard]] QStringList acceptedAttachments(const RemotePromptCommand& command) const;
    /// Starts Codex in the command's project and answers the row with "launched:<thread id>".
    QCoro::Task<> launchCodexRemote(RemotePromptCommand command);

    /// Tells the host on the main thread.
    void notifyRemotePromptDispatched(const QString& sessionId, const QString& text,
                                      const std::optional<QString>& projectPath);

    BackendMirror& q;

    BackendMirror::Environment m_environment;
    /// Shared with the background searches that ask it, which may outlive the mirror.
    std::shared_ptr<MirrorHost> m_host = std::make_shared<MirrorHost>();
    bool m_hostGiven = false;
    bool m_started = false;  // main thread: the work began when the host was given
    BackendClient* m_client = nullptr;
    AccountLink m_account;
    PreferencesSync m_preferences;
    PermissionRows m_permissionRows;
    std::unique_ptr<DeviceInventorySync> m_deviceInventory;
    /// Made with the client.
    std::unique_ptr<RealtimeSubscriptions> m_realtime;
    // Made with the mirror, once its client is known (none without a backend).
    std::unique_ptr<FunctionsClient> m_functions;
    std::unique_ptr<MirrorPermissionHost> m_permissionHost;
    std::unique_ptr<PermissionBridge> m_permissions;
    RemoteCommandQueue m_remoteCommands;
    RemoteCommandRoutesSlot m_routes;
    QPointer<CodexRemoteControl> m_codexRemoteControl;
    /// The jobs of the phone commands running now.
    RemoteJobs m_commandJobs;
    SessionRowMirror m_sessionRows;
    std::unique_ptr<DonePushNotifier> m_donePushes;  // made with the mirror: it reads its settings

    /// The phone's prompts delivered lately, by session, until their turn names its command; main thread.
    QHash<QString, QList<RecentDispatchedCommand>> m_dispatchedCommands;

    std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);  // lent out weakly

    // Made with the mirror, once its clock and client are known.
    std::unique_ptr<ClockDelays> m_delays;
    std::unique_ptr<MirrorSyncHost> m_syncHost;
    std::unique_ptr<TurnsSync> m_turnsSync;
    std::unique_ptr<TurnsSyncScheduler> m_turnsSyncScheduler;
    std::unique_ptr<LiveStatusSync> m_liveStatusSync;  // before the live activity, which reads its record
    std::unique_ptr<LiveActivityPublisher> m_liveActivity;
    std::unique_ptr<SessionRowsSync> m_sessionRowsSync;
    std::unique_ptr<StaleSessionCleanup> m_staleCleanup;
    std::unique_ptr<SessionBackfills> m_backfills;
    std::unique_ptr<ProjectSessionsLoader> m_projectSessions;
    // The phone's Codex sessions, their turns' output and their resumes; made with the mirror.
    std::unique_ptr<CodexRemoteSessions> m_codex;
    std::unique_ptr<CodexResponseChunkUploads> m_codexChunks;
    std::unique_ptr<CodexResumes> m_codexResumes;
    // The phone's commands: their rows and the mirror's side of a prompt delivery; made with the mirror.
    std::unique_ptr<RemoteCommandRows> m_commandRows;
    std::unique_ptr<RemoteCommandPoll> m_commandPoll;  // made when the work starts
    std::unique_ptr<MirrorCommandHost> m_commandHost;
    std::unique_ptr<RemoteModeSync> m_remoteMode;
    std::unique_ptr<AgentMirrorSync> m_agents;
    // Typing into the sessions' terminals, for the phone and for the island; made with the mirror.
    std::unique_ptr<InputTerminalFinder> m_inputTerminals;
    std::unique_ptr<TerminalCommands> m_terminalCommands;
    std::unique_ptr<LocalTerminalInput> m_localInput;
    // Last, destroyed first: destruction waits for the recovery while everything it touches still exists.
    std::future<void> m_codexRecovery;

};
