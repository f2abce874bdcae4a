#pragma once

#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <QCoroTask>

#include "backend/LiveStatusUpdate.h"
#include "backend/MirrorHost.h"
#include "backend/UploaderTypes.h"
#include "transcripts/ConversationInfo.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class BackendClient;
class BackendCredential;
struct BackendMirrorPrivate;
class CodexRemoteControl;
class CodexResumes;
class Clock;
class PermissionDecisionIntake;
class PermissionPublisher;
class PermissionRows;
class RemoteCommandRoutes;
class SettingsManager;
class TerminalLauncher;
struct AgentUsage;
struct CodexRemoteSessionState;
struct StatusUpdate;
namespace CodexAppServerProtocol {
struct ParsedChunk;
}

/// The one object through which the app talks to the hosted backend. Without a backend
/// configuration it runs without a backend: every operation that needs one returns at once.
class BackendMirror : public QObject {
    Q_OBJECT

public:
    /// Where the uploader finds its backend and identity, and how often it repeats its work.
    struct Environment {
        QString baseAddress{};
        QString publicKey{};
        std::shared_ptr<BackendCredential> credential{};
        QString deviceId{};
        std::chrono::milliseconds staleCleanupInterval{std::chrono::seconds(60)};
        std::chrono::milliseconds resubscribeDelay{std::chrono::seconds(2)};
        /// How often the decided rows of the sessions awaiting the phone are read.
        std::chrono::milliseconds decisionPollInterval{std::chrono::seconds(1)};
        /// How often the remote-command poll ticks; it polls every tick while the channel is down,
        /// every 2.5 ticks while it is up.
        std::chrono::milliseconds remoteCommandPollInterval{std::chrono::seconds(2)};
        std::chrono::milliseconds heartbeatInterval{std::chrono::seconds(30)};
        QString deviceName{};
        /// The key rows were written under before pairing (made when there is none); empty
        /// without one, which starts no migration.
        std::function<QString()> pairingKey{};
        /// The time the mirror's intervals and throttles measure; the system clock when none.
        std::shared_ptr<Clock> clock{};
        /// How long a turns sync that may wait lets another run finish parsing the same session.
        std::chrono::milliseconds turnParseWaitTimeout{std::chrono::seconds(45)};
        /// Opens the terminals the user sees, such as a remote session's terminal interface
        /// (blocking; any thread but the main one). None opens none.
        std::shared_ptr<TerminalLauncher> terminalLauncher{};

        /// The built-in backend, the keychain's device token and this computer's identity (nothing
        /// of the machine's while the built-in values are placeholders), and its terminals.
        [[nodiscard]] static Environment standard();
    };

    /// The standard environment, with the turn count landing in the shared settings.
    explicit BackendMirror(QObject* parent = nullptr);
    /// `settings` takes the turn count the phone sets; it outlives the mirror.
    BackendMirror(Environment environment, SettingsManager& settings, QObject* parent);
    ~BackendMirror() override;

    /// The backend client; null without a backend configuration.
    [[nodiscard]] BackendClient* client() const;
    [[nodiscard]] const QString& deviceId() const;
    [[nodiscard]] const QString& baseAddress() const;

    // Settings the backend shares with the phone, published for the controller and the views.
    [[nodiscard]] const QString& characterStyle() const;
    void setCharacterStyle(const QString& style);
    [[nodiscard]] const QSet<QString>& pinnedProjects() const;
    void setPinnedProjects(const QSet<QString>& projects);
    [[nodiscard]] const QSet<QString>& mutedProjects() const;
    void setMutedProjects(const QSet<QString>& projects);

    // Account.
    /// Adopts the paired user id and starts the account's own work (stale rows retired, the
    /// remote mode restored or its lapsed switch cleared); `verifyDeviceRow` asks for the device
    /// row check.
    void setUserId(const QString& userId, bool verifyDeviceRow);
    void clearUserId();
    /// The paired account's id; read from any thread.
    [[nodiscard]] std::optional<QString> cachedUserId() const;

    /// Checks at launch, before the account is adopted, that this device's row of `userId` still
    /// exists; a missing row unpairs this computer.
    QCoro::Task<> checkHeartbeatRowOnStartup(QString userId);
    /// Touches this device's row with the number of live sessions; true only when the row exists.
    QCoro::Task<bool> sendHeartbeat(int activeSessionCount);

    // Pinned and muted projects, shared with the phone; the toggles change the sets at once.
    QCoro::Task<> toggleProjectPin(QString projectName);
    QCoro::Task<> toggleProjectMute(QString projectName);

    // The character style and turn count, shared with the phone; a value from the phone is
    // applied without being written back.
    /// Sets the style here at once and writes it for the account.
    QCoro::Task<> syncCharacterStyle(QString style);
    QCoro::Task<> syncSyncTurns(int turns);

    // Session rows: one session at once, or every changed one in a single request. Nothing is
    // written without a client, a device id and a paired account.
    /// Writes the session's row unless that content is stored or on its way, then its live status.
    QCoro::Task<> syncSessionImmediately(ConversationReader::ConversationInfo conversation);
    /// Writes every changed row in one request, at most once a second, then the finished rows' live status.
    QCoro::Task<> syncSessions(QList<ConversationReader::ConversationInfo> conversations);
    /// Marks a session the model does not list completed; with `liveStatus`, then its live status.
    QCoro::Task<> markNoMatchDone(QString sessionId, bool liveStatus);
    /// A "/clear" moved the old session on to the new one: its row is completed and points there.
    QCoro::Task<> markSessionReplaced(QString oldSessionId, QString newSessionId);
    /// The rows last written for the account; read from any thread.
    [[nodiscard]] QList<SessionRow> committedSessionRows() const;

    // Live status: the one `session_live_status` row of each session, written through the
    // session's sequencer and throttled against the last accepted write.
    using LiveStatusUpdate = ::LiveStatusUpdate;
    /// Runs the write after the session's earlier ones; finishes when it has run.
    QCoro::Task<> enqueueLiveStatus(LiveStatusUpdate update);

    // Terminal screens: what the screen poll should scan, and the captured screen state kept in
    // the live status row's "tui_state".
    /// Live sessions first, then the most recent, at most `limit`; finished ones older than `maxAgeSeconds` left out.
    [[nodiscard]] QList<TerminalTuiScanTarget> tuiScanTargets(const QDateTime& now, int limit,
                                                              double maxAgeSeconds) const;
    /// Writes the state (none clears it) unless a newer capture was already written; false when
    /// nothing reached the backend that should have.
    QCoro::Task<bool> syncTuiState(QString sessionId, std::optional<QVariantMap> tuiState,
                               std::optional<QDateTime> capturedAt);

    // Conversation turns: the recent turns of each session in `conversation_turns`.
    /// Reads each transcript not read in that state before (and not being read by another run),
    /// reconciles its turns with earlier uploads, writes them in one request and deletes the
    /// backend's turns above a session's newest. A `retry` run first lets another run finish with
    /// the session; `useStoredTurnLimit` takes the stored turn count over `maxTurns`.
    QCoro::Task<> syncConversationTurns(QList<ConversationReader::ConversationInfo> conversations, bool retry,
                                        int maxTurns, bool useStoredTurnLimit);
    /// Asks for a turns sync of the session: at once when its last one passed a second ago or
    /// more, else `delay` after the newest request. One scheduled sync runs at a time.
    void scheduleTurnsSync(const ConversationReader::ConversationInfo& conversation, std::chrono::milliseconds delay);
    /// Lets the next periodic pass sync the turns of recent sessions whenever the last turns pass ran.
    void forceNextTurnsUpload();

    // Mirror of the local agents; a failure is logged and dropped.
    /// Upserts the agent's row of `agent_status`.
    virtual QCoro::Task<> uploadAgentStatus(StatusUpdate update);
    /// Uploads one `agent_usage` row per agent for this device.
    virtual QCoro::Task<> syncUsage(QMap<QString, AgentUsage> usageByAgent);
    /// Touches this device's heartbeat, with the number of live sessions, when 30 s have passed since the last one.
    virtual QCoro::Task<> sendHeartbeatIfDue(int activeSessionCount);

    // The phone's live activity, through the "update-live-activity" function; nothing is sent
    // without a paired account.
    /// Pushes the most relevant live session, or the idle state when none is live.
    QCoro::Task<> pushLiveActivityActive(bool force);
    /// Pushes the session's committed row as active, else recomputes the live activity.
    QCoro::Task<> pushLiveActivityForSession(QString sessionId);

    // Clean-up and one-shot repairs of the mirror.
    /// Writes the sub-agents of the listed sessions, closing those that finished or vanished.
    QCoro::Task<> syncSubAgents(QList<ConversationReader::ConversationInfo> conversations);
    /// Uploads the finished sessions of the last two days once per run.
    QCoro::Task<> backfillSessionHistory(QList<ConversationReader::ConversationInfo> conversations);

    // Remote Codex sessions, by full thread id (short ids of different threads can meet).
    [[nodiscard]] std::optional<CodexRemoteSessionState> codexRemoteSession(const QString& id) const;
    /// Drops the session of a full thread id and persists the registry.
    void forgetCodexRemoteSession(const QString& fullThreadId);
    /// Queues a remote turn's output events as the command's response-chunk rows and uploads them.
    void publishCodexResponseChunks(const QString& commandId, const QList<CodexAppServerProtocol::ParsedChunk>& chunks);
    /// Opens the remote session's Codex terminal interface through the terminal launcher (see
    /// CodexRemoteSessions::openTerminal). Blocking: never on the main thread.
    bool openCodexRemoteTUI(const QString& sessionId);
    /// Where the servers, threads and turns of the Codex sessions the phone starts run; without
    /// one a launch fails.
    void setCodexRemoteControl(CodexRemoteControl* control);
    /// The Codex resumes of phone prompts, and their hidden terminals.
    [[nodiscard]] CodexResumes& codexResumes();
    /// Types the decision into the session's resume terminal (see CodexResumes::deliverDecision).
    /// Blocking: never on the main thread.
    bool deliverCodexResumePTYDecision(const QString& sessionId, const QString& decision, const QString& tool,
                                       const QString& description);
    /// Answers the Codex desktop app's pending approval of the request, for the session's folder
    /// (see CodexRemoteSessions::sendDesktopPermission). Blocking: never on the main thread.
    bool sendCodexDesktopIPCPermission(const QString& sessionId, const QString& decision, const QString& tool,
                                       const QString& description) const;

    // This device's projects and skill catalogue, for the phone; run after a successful heartbeat.
    /// Uploads the discovered projects and removes vanished ones, at most every 600 s (60 s after a
    /// failure; `force` skips that wait), one sync at a time. `includeInventory` counts the sessions on
    /// disk, else `conversations`.
    QCoro::Task<> syncDeviceProjects(QList<ConversationReader::ConversationInfo> conversations,
                                     bool includeInventory, bool force);
    /// Writes the skill catalogue when it differs from the last one written successfully.
    QCoro::Task<> syncSkills();

    // The phone's side of the prompts waiting here.
    /// Pending requests published for the phone, and what became of them here.
    [[nodiscard]] PermissionPublisher& permissionPublisher();
    /// The phone's decisions on them, taken back and delivered.
    [[nodiscard]] PermissionDecisionIntake& permissionDecisions();
    /// The account's `permissions` rows, read and retired.
    [[nodiscard]] PermissionRows& permissionRows();

    /// Appends "<time> <message>" to the realtime log of backend decisions and remote commands.
    static void realtimeLog(const QString& message);

    // Remote commands: the rows the phone inserts into `remote_commands`, taken by realtime insert
    // and by a poll, run only for the paired account and this device, one at a time per session.
    /// Where commands reach the machine; the defaults answer "not available".
    void setRemoteCommandRoutes(std::shared_ptr<RemoteCommandRoutes> routes);

    // The island's answers, typed into the session's terminal; no backend or pairing needed.
    /// Types an answer or key press from the island into the session's terminal, off the main
    /// thread: true when the keys went in and, for an answer, the question moved on.
    QCoro::Task<bool> sendLocalTerminalInput(QString sessionId, QString input, std::optional<QString> projectPath,
                                             std::optional<QString> agentName);
    /// After a question was answered: looks at the session's terminal six times in 6.2 s (on
    /// the mirror's clock) and publishes the next question it shows.
    QCoro::Task<> watchForFollowUpQuestion(QString sessionId, std::optional<QString> projectPath,
                                           std::optional<QString> agentName);

    /// The app's answers to the mirror's questions and the receiver of its reports; one that
    /// knows nothing until given (see MirrorHost). Given once, right after construction: the
    /// channels, polls and recoveries start with it.
    void setHost(std::shared_ptr<MirrorHost> host);
    [[nodiscard]] MirrorHost& host() const;
    /// The names of the collaborators the app gives the mirror after making it (the host and the
    /// remote-command routes) that are still missing.
    [[nodiscard]] QStringList unfilledPorts() const;

signals:
    void characterStyleChanged();
    void pinnedProjectsChanged();
    void mutedProjectsChanged();

private:
    friend struct BackendMirrorPrivate;
    const std::unique_ptr<BackendMirrorPrivate> d;
};
