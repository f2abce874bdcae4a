#pragma once

#include "app/AppServices.h"
#include "app/LaunchSessionRead.h"
#include "shared/Agent.h"
#include "shared/CharacterStyle.h"
#include "usage/UsageDataProvider.h"
#include "usage/UsageSnapshotCoordinator.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QRect>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class AgentStateDetector;
class AppMirrorHost;
class AuthManager;
class Clock;
class ClockTimer;
class CodexRemoteControl;
class ConversationChangeDetector;
class ConversationEventEmitter;
class ControllerScreenScan;
class EventWatcher;
class InstallOnboardingController;
class IslandViewModel;
class IslandWindowController;
class TerminalFocus;
class TerminalInputInjector;
class JsonlWatcher;
class LocalPermissionDecisions;
class LogTailer;
class PermissionDecider;
class PermissionDecisions;
class PermissionHookLink;
class ProcessMonitor;
class SessionMirror;
class SessionTerminalQueries;
class SecretVault;
class SerialQueue;
struct SessionSources;
class SleepManager;
class StatusMenuViewModel;
class BackendMirror;
class TranscriptActivity;
struct CodexPermissionProbes;
class UploaderSessionMirror;
struct ScreenScanProbes;
class TerminalInputDriver;
class TerminalQuestionAnswering;

/// The one hub of the application: creates every long-lived service, wires their callbacks
/// to its handlers, and starts them in an order the services rely on (hooks written before
/// anything starts, callbacks wired before anything can call them, the uploader present
/// before the socket and the watchers). Main thread only; lives until the process ends.
class AppController : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds usageSyncInterval{30};
    static constexpr std::chrono::seconds initialUsageSyncDelay{2};
    /// The latest the usage totals start after the controller, when the first list is slower.
    static constexpr std::chrono::seconds usageStartCeiling{10};
    static constexpr std::chrono::seconds screenPollInterval{2};
    static constexpr std::chrono::milliseconds jsonlWatcherStartDelay{200};
    /// Report of the first usage sync, in the private runtime directory.
    static inline const QString usageReportFileName = QStringLiteral("vestibrook-usage-debug.log");

    /// The process-wide state the controller works with, and how it makes its services. Every
    /// one but `launchSessions` is required; `standard` fills them as the app runs.
    struct Dependencies {
        AppServices services;
        /// Time and timers of the controller and of the services it makes.
        std::shared_ptr<Clock> clock;
        /// Makers of the session model (over the controller's clock, the sources it picks and its
        /// usage provider), the usage provider and the uploader. Tests hand in recording ones.
        std::function<IslandViewModel*(const std::shared_ptr<Clock>& clock, SessionSources sources,
                                       UsageDataProvider& usage, QObject* parent)>
            makeIslandViewModel;
        std::function<UsageDataProvider*(UsageSnapshotCoordinator& snapshots, QObject* parent)> makeUsageProvider;
        std::function<BackendMirror*(QObject* parent)> makeUploader;
        /// What the screen poll reads terminals with.
        std::shared_ptr<const ScreenScanProbes> screenScanProbes;
        /// What the Codex permission detection reads terminals and rollouts with.
        std::shared_ptr<const CodexPermissionProbes> codexPermissionProbes;
        /// The newest and the recent sessions as reads started at the launch find them; the first
        /// lists show them. None: the session model reads them itself.
        std::optional<LaunchSessionRead::Reads> launchSessions = std::nullopt;

        /// The app's own: the services' standard kinds over `clock`, the system's trust layer,
        /// the shared sound player, the terminal reads of the services' injector and the real
        /// rollout reads.
        [[nodiscard]] static Dependencies standard(AppServices services, std::shared_ptr<Clock> clock);
        /// The names of the required ones that are empty; a controller is made with none.
        [[nodiscard]] QStringList unfilled() const;
    };

    explicit AppController(Dependencies dependencies, QObject* parent = nullptr);
    ~AppController() override;

    // Services.
    [[nodiscard]] StatusMenuViewModel& menuViewModel() const { return *m_menuViewModel; }
    [[nodiscard]] IslandViewModel& islandViewModel() const { return *m_islandViewModel; }
    [[nodiscard]] ProcessMonitor& processMonitor() const { return *m_processMonitor; }
    [[nodiscard]] LogTailer& logTailer() const { return *m_logTailer; }
    [[nodiscard]] UsageDataProvider& usageProvider() const { return *m_usageProvider; }
    /// The usage snapshot the provider and the menu read.
    [[nodiscard]] UsageSnapshotCoordinator& usageSnapshots() const { return *m_usageSnapshots; }
    [[nodiscard]] EventWatcher& eventWatcher() const { return *m_eventWatcher; }
    [[nodiscard]] JsonlWatcher& jsonlWatcher() const { return *m_jsonlWatcher; }
    [[nodiscard]] BackendMirror* uploader() const { return m_uploader; }
    /// The remote Codex sessions' app servers, threads and turns; null before the services start.
    [[nodiscard]] CodexRemoteControl* codexRemoteControl() const { return m_codexRemoteControl; }
    [[nodiscard]] SleepManager& sleepManager() const { return m_sleepManager; }
    [[nodiscard]] const ControllerScreenScan& screenScan() const { return *m_screenScan; }
    /// The island's windows; made on first use.
    [[nodiscard]] IslandWindowController& islandController();
    /// The island window's frame, once it is shown.
    [[nodiscard]] std::optional<QRect> islandFrame() const;
    /// What the island's permission buttons call.
    [[nodiscard]] PermissionDecisions& permissionDecisions() const;

    // Start-up.
    /// Wires the uploader, adopts the paired user and starts the services; runs once.
    void bootstrapServices();
    /// The collaborators some service still lacks, by name; empty once the services started.
    [[nodiscard]] QStringList unfilledPorts() const;
    void configureUploader(BackendMirror& uploader);
    /// Starts the 30 s usage sync (first run after 2 s) unless it runs.
    void startUsageSync();
    [[nodiscard]] bool isUsageSyncRunning() const { return m_usageSyncTimer != nullptr; }
    /// Starts the 2 s screen poll (the Codex MCP check, then the terminal-UI scan) unless it runs.
    void startScreenPolling();
    [[nodiscard]] bool isScreenPollRunning() const { return m_screenPollTimer != nullptr; }

    // Handlers of the local services.
    void handleStatusUpdate(const StatusUpdate& update);
    void handleAgentStarted(Agent agent);
    void handleAgentStopped(Agent agent);
    void handleAgentOutput(Agent agent, const QString& text);
    void handleHookEvent(const QString& event, const QString& sessionId, const QString& cwd);
    void handleRawHookEvent(const QString& event, const QJsonObject& payload);
    void handleTranscriptChange();

    // Handlers of pairing, onboarding, accessibility and remote-mode changes.
    void handleUserIdChanged(const QString& userId);
    void handleInstallOnboardingDidComplete();
    void showIslandAndRefresh();
    void handleDidUnpairCurrentMac();
    void handlePairingDisconnected(const QString& reason);
    void handleAccessibilityRequired();
    void handleAppDidBecomeActive();
    void handleRemoteModeChanged(bool enabled);

    /// The user's character style from its name as the backend stores it; anything unknown is the cat.
    [[nodiscard]] static CharacterStyle characterStyleFromName(const QString& name);
    /// The usage report: a count line, then one line per agent, each ending in a line feed
    /// (an empty map gives the count line and one empty line).
    [[nodiscard]] static QString formatUsageDebugLines(const QMap<QString, AgentUsage>& usageByAgent);

signals:
    /// `bootstrapServices` has started the local services (the socket among them).
    void servicesStarted();
    /// The island's settings control was pressed.
    void settingsRequested();

private:
    void wireServiceCallbacks();
    QCoro::Task<> runStartupTask();
    /// Every per-account step, for an account found at start or paired during the run.
    void adoptAccount(const QString& userId, bool verifyDeviceRow);
    void startEventEmitter(const QString& userId);
    void dropEventEmitter();
    void usageSyncTick();
    void initialUsageSync();
    QCoro::Task<> runUsageSync(bool writeReport);
    /// Active sessions and sessions awaiting a permission, leaving out muted projects.
    [[nodiscard]] int liveSessionCount() const;
    void startJsonlWatcherDeferred();
    void screenPollTick();
    /// The driver that types answers and prompts, publishing screen states through the scan.
    [[nodiscard]] std::shared_ptr<TerminalInputDriver> makeTerminalInputDriver();

    AuthManager& m_auth;
    InstallOnboardingController& m_onboarding;
    SleepManager& m_sleepManager;
    SecretVault& m_secrets;
    TerminalInputInjector& m_injector;
    std::shared_ptr<Workspace> m_workspace;
    std::shared_ptr<Clock> m_clock;

    StatusMenuViewModel* m_menuViewModel = nullptr;
    IslandViewModel* m_islandViewModel = nullptr;
    std::unique_ptr<ProcessMonitor> m_processMonitor;
    std::unique_ptr<LogTailer> m_logTailer;
    std::unique_ptr<AgentStateDetector> m_stateDetector;
    std::shared_ptr<SessionTerminalQueries> m_terminalQueries;
    /// Made with the controller; its work starts with its host.
    BackendMirror* m_uploader = nullptr;
    CodexRemoteControl* m_codexRemoteControl = nullptr;
    std::unique_ptr<UploaderSessionMirror> m_sessionMirror;
    /// Shared with the mirror, which may ask it after the controller is gone.
    std::shared_ptr<AppMirrorHost> m_mirrorHost;
    /// The paired account's conversation events; the change detector outlives every emitter.
    std::shared_ptr<ConversationEventEmitter> m_eventEmitter;
    std::shared_ptr<ConversationChangeDetector> m_conversationChanges;
    std::unique_ptr<UsageSnapshotCoordinator> m_usageSnapshots;
    UsageDataProvider* m_usageProvider = nullptr;
    std::unique_ptr<EventWatcher> m_eventWatcher;
    std::unique_ptr<JsonlWatcher> m_jsonlWatcher;
    std::unique_ptr<PermissionHookLink> m_hookLink;
    PermissionDecider* m_decider = nullptr;
    std::unique_ptr<LocalPermissionDecisions> m_permissionDecisions;
    std::unique_ptr<SerialQueue> m_codexFileActiveQueue;
    std::unique_ptr<TranscriptActivity> m_transcriptActivity;
    std::unique_ptr<ClockTimer> m_usageSyncTimer;
    std::unique_ptr<ClockTimer> m_initialUsageSync;
    std::unique_ptr<UsageSnapshotCoordinator::Hold> m_usageStartHold;
    std::unique_ptr<ControllerScreenScan> m_screenScan;
    std::unique_ptr<ClockTimer> m_screenPollTimer;
    std::unique_ptr<ClockTimer> m_jsonlWatcherStart;
    std::shared_ptr<TerminalInputDriver> m_terminalInput;
    std::unique_ptr<TerminalQuestionAnswering> m_questionAnswering;
    std::shared_ptr<TerminalFocus> m_terminalFocus;
    IslandWindowController* m_islandController = nullptr;
};
