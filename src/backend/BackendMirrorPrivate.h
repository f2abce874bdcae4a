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
#include "backend/DeviceHeartbeat.h"
#include "backend/DispatchedCommands.h"
#include "backend/DonePushNotifier.h"
#include "backend/FunctionsClient.h"
#include "backend/InputTerminalFinder.h"
#include "backend/LiveActivityPublisher.h"
#include "backend/LiveStatusSync.h"
#include "backend/LocalTerminalInput.h"
#include "backend/MirrorLog.h"
#include "backend/MirrorPermissionHost.h"
#include "backend/PermissionDecisionIntake.h"
#include "backend/PermissionPublisher.h"
#include "backend/PermissionRows.h"
#include "backend/PreferencesSync.h"
#include "backend/RealtimeSubscriptions.h"
#include "backend/RemoteCommand.h"
#include "backend/RemoteCommandRoutes.h"
#include "backend/MirrorCommandHost.h"
#include "backend/RemoteCommandRouter.h"
#include "backend/PromptDeliveryJob.h"
#include "backend/RemoteCommandRows.h"
#include "backend/RemoteModeSync.h"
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
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QStringList>

#include <QCoroTask>

#include <chrono>
#include <functional>

#include <future>
#include <memory>
#include <optional>

class BackendClient;
class CodexRemoteControl;
class DeviceInventorySync;

struct BackendMirrorPrivate {

    BackendMirrorPrivate(BackendMirror& face, BackendMirror::Environment environment, SettingsManager& settings);
    ~BackendMirrorPrivate();

    void start();

    // Session rows.
    [[nodiscard]] SessionRow buildMirrorRow(const ConversationReader::ConversationInfo& conversation,
                                            const QString& userId, const std::optional<CodexSubagentCounts>& codexChildren);
    SessionUploadCommit prepareSessionUploadCommit(const SessionRow& row);

    BackendMirror& q;

    BackendMirror::Environment m_environment;
    /// Shared with the background searches that ask it, which may outlive the mirror.
    std::shared_ptr<MirrorHost> m_host = std::make_shared<MirrorHost>();
    bool m_hostGiven = false;
    bool m_started = false;  // main thread: the work began when the host was given
    BackendClient* m_client = nullptr;  // none without a backend configuration
    AccountLink m_account;
    PreferencesSync m_preferences;
    PermissionRows m_permissionRows;
    std::unique_ptr<DeviceInventorySync> m_deviceInventory;
    /// Made with the client.
    std::unique_ptr<RealtimeSubscriptions> m_realtime;
    // Made with the mirror, once its client is known (none without a backend).
    std::unique_ptr<FunctionsClient> m_functions;
    std::unique_ptr<MirrorPermissionHost> m_permissionHost;
    std::unique_ptr<PermissionPublisher> m_permissionPublisher;
    std::unique_ptr<PermissionDecisionIntake> m_permissionDecisions;  // after the publisher, whose record it reads
    RemoteCommandRoutesSlot m_routes;
    QPointer<CodexRemoteControl> m_codexRemoteControl;
    SessionRowMirror m_sessionRows;
    std::unique_ptr<DonePushNotifier> m_donePushes;  // made with the mirror: it reads its settings

    /// The phone's prompts delivered lately, by session, until their turn names its command; main thread.
    DispatchedCommands m_dispatchedCommands;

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
    std::unique_ptr<MirrorCommandHost> m_commandHost;
    std::unique_ptr<RemoteModeSync> m_remoteMode;
    std::unique_ptr<AgentMirrorSync> m_agents;
    std::unique_ptr<DeviceHeartbeat> m_heartbeat;
    // Typing into the sessions' terminals, for the phone and for the island; made with the mirror.
    std::unique_ptr<InputTerminalFinder> m_inputTerminals;
    std::unique_ptr<TerminalCommands> m_terminalCommands;
    std::unique_ptr<LocalTerminalInput> m_localInput;
    std::unique_ptr<RemoteCommandRouter> m_commands;
    // Last, destroyed first: destruction waits for the recovery while everything it touches still exists.
    std::future<void> m_codexRecovery;

};
