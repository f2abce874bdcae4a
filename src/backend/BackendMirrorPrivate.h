#pragma once

// The mirror's own state; only the mirror's .cpp files include this.

#include "backend/AccountLink.h"
#include "backend/BackendMirror.h"
#include "backend/BackendQuery.h"
#include "backend/BackendRows.h"
#include "backend/CodexRemoteSessions.h"
#include "backend/CodexResponseChunks.h"
#include "backend/CodexResumes.h"
#include "backend/DonePushNotifier.h"
#include "backend/LiveActivityPublisher.h"
#include "backend/LiveStatusLedger.h"
#include "backend/LiveStatusSyncSequencer.h"
#include "backend/MirrorLog.h"
#include "backend/PermissionBridge.h"
#include "backend/PermissionRows.h"
#include "backend/PreferencesSync.h"
#include "backend/RealtimeSubscriptions.h"
#include "backend/RemoteCommand.h"
#include "backend/PromptDeliveryJob.h"
#include "backend/RemoteCommandPoll.h"
#include "backend/RemoteCommandQueue.h"
#include "backend/RemoteCommandRows.h"
#include "backend/RemoteJob.h"
#include "backend/SessionRowMirror.h"
#include "backend/TurnRows.h"
#include "backend/TurnSyncMemory.h"
#include "backend/TurnsMirrorLedger.h"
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

#include <future>
#include <memory>
#include <mutex>
#include <optional>

class BackendClient;
class ClockTimer;
class CodexRemoteControl;
class DeviceInventorySync;
class RemoteCommandRoutes;
class SerialQueue;
class QTimer;

/// The transcript states and sessions one turns-sync run is parsing, released when it ends.
struct BackendMirror::TurnParseClaims {
    QStringList signatures{};
    QStringList sessionIds{};
};

/// What one turns-sync run gathers before it uploads.
struct BackendMirror::TurnsSyncRun {
    QString userId;
    bool retry = false;
    int turnLimit = 0;
    QList<ConversationTurnRow> rows{};
    TurnSyncMemory::Signatures pending{};
    int skipped = 0;
    TurnParseClaims claims{};
    TurnRows::Seed seed{};
};

/// The mirror's side of the prompt deliveries it starts.
[[nodiscard]] std::unique_ptr<PromptDeliveryHost> makePromptDeliveryHost(BackendMirror& mirror);

struct BackendMirrorPrivate {
    /// State read and written from any thread, under `m_stateLock` (held for short sections only,
    /// never across an await, a network call or a child process).
    struct State {
        QHash<QString, QList<RecentDispatchedCommand>> recentDispatchedCommandsBySession;
    };
    struct QueuedTurnsSync {
        ConversationReader::ConversationInfo conversation;
        QDateTime enqueueAt;
    };
    struct TurnsScheduler {
        QHash<QString, quint64> debounce;  ///< the held-back request of each session, by token
        quint64 nextToken = 0;
        QHash<QString, QDateTime> lastEventDriven;
        QSet<QString> inFlight;
        QHash<QString, ConversationReader::ConversationInfo> pending;
        QHash<QString, QueuedTurnsSync> queued;
        QStringList queueOrder;
        int active = 0;
    };

    explicit BackendMirrorPrivate(BackendMirror::Environment environment);
    ~BackendMirrorPrivate();

    BackendMirror::Environment m_environment;
    /// Shared with the background searches that ask it, which may outlive the mirror.
    std::shared_ptr<MirrorHost> m_host = std::make_shared<MirrorHost>();
    bool m_hostGiven = false;
    bool m_started = false;  // main thread: the work began when the host was given
    BackendClient* m_client = nullptr;
    AccountLink m_account;
    PreferencesSync m_preferences;
    PermissionRows m_permissionRows;
    /// Made with the client.
    std::unique_ptr<DeviceInventorySync> m_deviceInventory;
    /// Made with the client.
    std::unique_ptr<RealtimeSubscriptions> m_realtime;
    QTimer* m_staleCleanupTimer = nullptr;
    PermissionBridge m_permissions;
    RemoteCommandQueue m_remoteCommands;
    std::shared_ptr<RemoteCommandRoutes> m_remoteCommandRoutes;
    QPointer<CodexRemoteControl> m_codexRemoteControl;
    /// The jobs of the phone commands running now.
    RemoteJobs m_commandJobs;
    bool m_projectNamesBackfilled = false;  // main thread: once per run, for the first account
    LiveStatusSyncSequencer m_liveStatusSyncSequencer;
    LiveStatusLedger m_liveStatus;
    SessionRowMirror m_sessionRows;
    std::unique_ptr<DonePushNotifier> m_donePushes;  // made with the mirror: it reads its settings
    LiveActivityPublisher m_liveActivity;
    std::optional<QDateTime> m_lastUsageSyncTime;  // main thread: the agent usage sync's gate

    mutable std::mutex m_stateLock;
    State m_state;

    std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);  // lent out weakly

    // Main thread: timers of delayed work on the mirror's clock, by id.
    QHash<quint64, std::shared_ptr<ClockTimer>> m_delayedWork;
    quint64 m_nextDelayedWorkId = 0;
    TurnsScheduler m_turnsScheduler;  // touched on m_turnsSyncQueue only
    TurnsMirrorLedger m_turns;
    // The phone's Codex sessions, their turns' output and their resumes; made with the mirror.
    std::unique_ptr<CodexRemoteSessions> m_codex;
    std::unique_ptr<CodexResponseChunkUploads> m_codexChunks;
    std::unique_ptr<CodexResumes> m_codexResumes;
    // The phone's commands: their rows and the mirror's side of a prompt delivery; made with the mirror.
    std::unique_ptr<RemoteCommandRows> m_commandRows;
    std::unique_ptr<RemoteCommandPoll> m_commandPoll;  // made when the work starts
    std::unique_ptr<PromptDeliveryHost> m_deliveryHost;
    // Last two, destroyed first: the turns queue finishes its queued steps and destruction waits
    // for the recovery while everything they touch still exists.
    std::unique_ptr<SerialQueue> m_turnsSyncQueue;
    std::future<void> m_codexRecovery;

};
