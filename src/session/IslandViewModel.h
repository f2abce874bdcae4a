#pragma once

#include "session/DisplayMode.h"
#include "session/RefreshSnapshot.h"
#include "session/SessionServices.h"
#include "session/SessionTypes.h"
#include "shared/Agent.h"
#include "transcripts/ConversationInfo.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class AccessibilityManager;
class AccessibilityTrust;
class AgentStatusTable;
struct ClaudeTranscriptRead;
class Clock;
struct CodexRolloutRead;
class DisplayState;
class DoneCardQueue;
class DoneTurnGate;
class EnvironmentMonitor;
class IdleSweep;
class IslandViewModelPrivate;
class PermissionBoard;
class PermissionExecutionMonitor;
class ProjectHistory;
class RefreshCoordinator;
class SessionLifecycle;
struct SessionListSources;
class SessionStore;
class SessionTerminals;
class SoundPlayer;
class SubagentIndex;
class TerminalBindings;
struct TranscriptFileFacts;
class UsageDataProvider;

/// The island's observable session model. Main thread only.
class IslandViewModel : public QObject, public SessionRefresh, public CodexChecksRegistry {
    Q_OBJECT
    Q_PROPERTY(bool hasCompletedInitialScan READ hasCompletedInitialScan NOTIFY hasCompletedInitialScanChanged)

public:
    /// Least time between two unforced refresh passes.
    static constexpr std::chrono::seconds refreshThrottle{2};

    explicit IslandViewModel(QObject* parent = nullptr);
    /// With the trust layer of its accessibility tracking and the clock of its times and timers.
    IslandViewModel(std::shared_ptr<AccessibilityTrust> trust, std::shared_ptr<Clock> clock, QObject* parent = nullptr);
    ~IslandViewModel() override;

    // The size of the island; its state and the settings that follow the backend are
    // DisplayState's.
    /// Entering the expanded list remembers the mode left and refreshes, so it opens on fresh data.
    void setDisplayMode(DisplayMode mode);
    void toggleExpanded();

    // Services the model holds.
    /// The model's time; its notes are stamped by it.
    [[nodiscard]] const std::shared_ptr<Clock>& clock() const;
    [[nodiscard]] AccessibilityManager& accessibility() const;
    /// The controller's provider, the one that is refreshed; absent until the controller assigns it.
    [[nodiscard]] UsageDataProvider* usageProvider() const;
    void setUsageProvider(UsageDataProvider* provider);

    /// Brings the banner back, re-checks the permission and keeps polling while it is missing;
    /// asks for it (when `prompt`) at most once until it has been seen granted. Always true.
    bool refreshAccessibilityGate(bool prompt);

    // Sessions and their refresh; the published list is the store's, the schedule RefreshCoordinator's.
    /// The published sessions, one per session id; every writer goes through publishConversations.
    [[nodiscard]] const QList<ConversationReader::ConversationInfo>& conversations() const;
    void setConversations(const QList<ConversationReader::ConversationInfo>& conversations);
    /// When passes run, whether one runs, when the last began; its results are merged in fixed
    /// phases, without touching the disk.
    [[nodiscard]] RefreshCoordinator& refreshCoordinator() const;
    /// A first pass has been merged; cleared when Accessibility access is granted.
    [[nodiscard]] bool hasCompletedInitialScan() const;
    /// Where sessions and projects are read from; the agents' files unless replaced.
    void setSources(SessionSources sources);
    /// Where the first list of the newest sessions comes from, in place of the standard read.
    void setNewestConversations(std::function<QList<ConversationReader::ConversationInfo>()> read);
    /// Rereads every session off the main thread, one pass at a time; unforced requests closer
    /// than `refreshThrottle` to the last pass collapse into one deferred pass, and requests
    /// that come while a pass runs get one more pass right after it.
    void refresh(bool force) override;

    // Notes between hook events and refreshes, and what the merge derives from them.
    /// The one home of per-session notes; the views read them through its queries.
    [[nodiscard]] SessionStore& sessionStore() const;
    /// The first active session of the last merge (or hook).
    [[nodiscard]] const std::optional<ConversationReader::ConversationInfo>& lastActiveConv() const;
    /// The session whose turn just finished, shown for a few seconds.
    [[nodiscard]] const std::optional<ConversationReader::ConversationInfo>& justDoneConv() const;
    void clearJustDone();
    /// The sub-agent links of the last merge.
    [[nodiscard]] SubagentIndex& subagents() const;
    /// The owners the session lists read.
    [[nodiscard]] SessionListSources listSources() const;
    /// A Codex rollout's metadata as the last gathering pass read it; empty when it was not read.
    [[nodiscard]] ConversationReader::CodexSessionMeta codexSessionMeta(const QString& sessionFile) const;
    /// The parent of a Codex sub-agent session, from its record or its rollout's metadata
    /// (as the last gathering pass read it).
    [[nodiscard]] std::optional<QString> codexParentSessionId(const ConversationReader::ConversationInfo& c) const;

    // Stops the user or the agent just made, kept 600 s across restarts; StoppedSessions'.
    void rememberStoppedSession(const QString& sessionId, const QDateTime& at);
    void forgetStoppedSession(const QString& sessionId);

    // The permission board owns the pending cards and questions, their resolutions, deferred
    // syncs and timers.
    [[nodiscard]] PermissionBoard& permissionBoard() const;

    // The owners of the model's state; the views and the app bind them directly.
    [[nodiscard]] DisplayState& display() const;
    [[nodiscard]] DoneCardQueue& doneCards() const;
    [[nodiscard]] DoneTurnGate& doneTurnGate() const;
    [[nodiscard]] ProjectHistory& projectHistory() const;
    [[nodiscard]] TerminalBindings& terminalBindings() const;
    [[nodiscard]] SessionLifecycle& lifecycle() const;

    // The just-done session (DoneTurnGate's).
    /// Shows the session's done card for `seconds`.
    void setJustDone(const ConversationReader::ConversationInfo& conversation, double seconds);

    // Done cards: the gate a finished turn passes and its verification are DoneTurnGate's, the
    // queue and its countdowns DoneCardQueue's (IslandViewModel_doneCards.cpp).
    /// A finished turn: drops what earns no card, shows a Codex turn at once and has the others'
    /// transcripts read again first (`immediate`, a refresh's report: one quick look for a new prompt).
    void showHighlight(const ConversationReader::ConversationInfo& conversation, bool immediate);
    /// Queues the turn's card unless empty, muted, stale or already shown; a newer card of the
    /// session replaces its old one in place and restarts the countdown.
    void presentHighlight(const ConversationReader::ConversationInfo& conversation);
    /// The turn's card was let onto the queue before.
    [[nodiscard]] bool isDoneTurnAlreadyNotified(const ConversationReader::ConversationInfo& conversation) const;

    void setCodexPermissionChecks(CodexPermissionChecks* checks) override;
    [[nodiscard]] CodexPermissionChecks* codexPermissionChecks() const override;

    /// The index of the session's conversation: its exact id first, then its short or compact form.
    [[nodiscard]] std::optional<qsizetype> conversationIndexForSession(const QString& sessionId) const;

    // Project history and the projects of this computer; the state is ProjectHistory's.
    /// Starts a history pass in the expanded mode: at once for an empty history, else at most
    /// once per `ProjectHistory::interval`, never two at a time.
    void refreshProjectHistoryIfNeeded(const QDateTime& now);
    void setSessionMirror(SessionMirror* mirror);
    /// Runs `call` on the mirror after the current main-thread work, when a mirror is set.
    void startMirrorTask(std::function<void(SessionMirror&)> call);
    /// Sees every refresh pass's freshly read conversations, off the main thread, before the
    /// pass gathers its facts; none while no account is paired.
    using ConversationEventSink = std::function<void(const QList<ConversationReader::ConversationInfo>&)>;
    void setConversationEventSink(ConversationEventSink sink);

    // Work that runs while nothing arrives: the poll, the idle sweep (IdleSweep's), and the
    // "/clear" links of each merge (ClearedSessionLinks').
    static constexpr std::chrono::seconds pollInterval{10};
    static constexpr std::chrono::seconds idleSweepInterval{30};
    static constexpr std::chrono::seconds usageRefreshInterval{60};
    /// How often the terminals of the sessions shown running are checked for their agent.
    static constexpr std::chrono::seconds agentExitCheckInterval{3};
    /// Starts the poll, the usage refresh (its first at once), the idle sweep and the check for
    /// agents gone from their terminals, each unless it runs; the island window calls it on show.
    void startTimers();
    [[nodiscard]] bool areTimersRunning() const;
    [[nodiscard]] IdleSweep& idleSweep() const;
    /// Links each session cleared with "/clear" to the active session that took its folder; a note waits 60 s.
    void resolveClearedSessionReplacements();

    // Hook events; HookRouter hands each to the owners it changes.
    /// One event from the hook socket, with its whole payload, in arrival order.
    virtual void handleEvent(const QString& event, const QJsonObject& payload);
    /// The id the model keys the hook's session by; empty when the payload names none.
    [[nodiscard]] QString resolvedHookSessionId(const QJsonObject& payload) const;

    // The execution monitor: a card whose command runs in its terminal was answered there; its
    // ticks and batches are the monitor's, the checks and the settling the permission board's.
    [[nodiscard]] PermissionExecutionMonitor& executionMonitor() const;

    /// An account was adopted (at start or by a pairing during the run): the next merge restores
    /// its pending permissions and hands it the recent history.
    void accountAdopted();
    /// Where sounds of the lifecycle go; none plays while unset.
    void setSoundPlayer(SoundPlayer* player);

    // Session lifecycle: what prompts, stops, interrupts and transcript changes do to a session;
    // SessionLifecycle's.
    /// Shows the session a prompt names as working once its transcript is read off the main
    /// thread; `then` learns whether a listed session was activated, a placeholder made or the
    /// activation left for the next refresh. The session's later hook events wait for it.
    void markSessionsActive(const QJsonObject& payload, std::function<void(bool)> then = {});
    // Ends of turns.
    /// Completes the turns a stop names; transcripts are read off the main thread first, so the
    /// outcome lands a moment later.
    void markSessionsDone(const QJsonObject& payload);
    /// Ends the session's turn as the user interrupted it; true when a listed session was completed.
    bool markSessionInterrupted(const QString& sessionId, const std::optional<QString>& cwd);
    /// A Codex rollout that ends in an aborted turn; true when the change is dealt with.
    /// `modified`: the rollout's modification date as read with `parsed`.
    bool codexCancelledFromJSONL(const QString& sessionId, const QString& path,
                                 const ConversationReader::CodexTranscriptState& parsed, bool force,
                                 const std::optional<QDateTime>& modified);
    // Transcript changes, as a file-activity pass read them off the main thread; each answers
    // whether it dealt with the change.
    /// A Claude transcript's finished or working turn completes or activates its session.
    bool claudeFromJSONL(const QString& sessionId, const QString& path, const ClaudeTranscriptRead& read);
    /// A finished Codex turn completes its session, or lists a fresh unlisted one as completed.
    bool codexCompletedFromJSONL(const QString& sessionId, const QString& path, const CodexRolloutRead& read);
    /// The one decision for a written transcript file; `codex` only for a Codex rollout,
    /// `endsInterrupted` as the file's tail was read off the main thread. False asks the watcher
    /// for its general change handling too.
    bool applySessionFileParse(const TranscriptFileFacts& file, const CodexRolloutRead* codex, bool endsInterrupted);
    /// An unforced refresh, at most once per `refreshThrottle`; calls in between are dropped.
    void throttledRefresh() override;
    // Compaction; CompactionDisplay's.
    void updateCompactionState(const QJsonObject& payload, const QString& event);
    /// Ends a compaction on activity 3 s or more after its start, or at once with `force`.
    void endCompactionOnActivity(const QJsonObject& payload, bool force);
    // Sub-agents; SessionLifecycle's.
    /// Rereads the parent's sub-agents off the main thread and stores them on its record.
    void refreshParentSubAgents(const QJsonObject& payload);
    // Terminals; the bindings are TerminalBindings'.
    /// The terminals' side of the lifecycle: screens and ttys, asked off the main thread.
    void setSessionTerminals(SessionTerminals* terminals);
    /// The names of the collaborators the app gives the model after making it (the session
    /// mirror, the usage provider, the sound player, the terminals and the Codex checks) that are
    /// still missing; empty once the app is composed.
    [[nodiscard]] QStringList unfilledPorts() const;

    // Agent programs: coarse status from their processes and logs, and where they run.
    [[nodiscard]] const AgentStatusTable& agentStatus() const;
    /// Records the status and refreshes the sessions where the change asks for it.
    void applyStatusUpdate(const StatusUpdate& update);
    [[nodiscard]] EnvironmentMonitor& environment();

signals:
    /// Any observable state of the model changed.
    void changed();
    void isWindowVisibleChanged();
    void displayModeChanged();
    void characterStyleChanged();
    void pinnedProjectsChanged();
    void mutedProjectsChanged();
    void conversationsChanged();
    void hasCompletedInitialScanChanged();
    void highlightQueueChanged();
    /// A card's countdown moved, paused or was pinned.
    void highlightStatesChanged();
    void pendingPermissionsChanged();
    void pendingQuestionsChanged();
    /// A session's terminal binding was made, replaced or forgotten.
    void terminalSessionsChanged();
    void projectHistoryChanged();
    void deviceProjectsChanged();
    void agentStatusesChanged();
    void agentEnvironmentChanged();

private:
    friend class IslandViewModelPrivate;
    std::unique_ptr<IslandViewModelPrivate> d;
};
