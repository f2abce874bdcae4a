#pragma once

// The model's private half: its collaborators, the hosts it lends them, and the steps of the
// refresh merge. Included by the model's own .cpp files only.

#include "session/IslandViewModel.h"
#include "session/RefreshSnapshot.h"
#include "session/SessionServices.h"
#include "session/SessionTypes.h"
#include "session/SubagentIndex.h"
#include "transcripts/ConversationInfo.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class AccessibilityManager;
class AccessibilityTrust;
class AgentStatusTable;
class Clock;
class ClearedSessionLinks;
class ClockTimer;
class CompactionDisplay;
class DisplayState;
class DoneCardQueue;
class DoneTurnGate;
class HookRouter;
class IdleSweep;
class PermissionBoard;
class PermissionExecutionMonitor;
class ProjectDetailsFill;
class ProjectHistory;
class RefreshCoordinator;
class SessionHolds;
class SessionLifecycle;
class SessionStore;
class SessionTerminals;
class SoundPlayer;
class StoppedSessions;
class TerminalBindings;
class TerminalLivenessWatch;
class UsageDataProvider;
namespace MergePhases {
struct StateChange;
struct TranscriptPermission;
enum class TranscriptGate;
}

class IslandViewModelPrivate {
public:
    IslandViewModelPrivate(IslandViewModel& face, std::shared_ptr<AccessibilityTrust> trust, std::shared_ptr<Clock> clock);
    ~IslandViewModelPrivate();
    IslandViewModelPrivate(const IslandViewModelPrivate&) = delete;
    IslandViewModelPrivate& operator=(const IslandViewModelPrivate&) = delete;

    /// Wires the collaborators to the face and restores what was saved; runs once the face holds
    /// its private half, since what it sets off may reach the face.
    void start();
    void connectTurnSignals();

    struct MergePass;
    using TranscriptPermission = MergePhases::TranscriptPermission;
    // Phases of the refresh merge, in the order they run.
    /// The merge of a pass, without the pass's own bookkeeping.
    void mergeRefreshResults(const RefreshSnapshot& snapshot);
    void suppressUnverifiedCodexPermissions(MergePass& pass);
    [[nodiscard]] bool settleShownPermission(MergePass& pass, qsizetype i);
    /// Applies what a state phase (MergePhases) decided for the gathered record; true when settled.
    bool applyStateChange(MergePass& pass, qsizetype i, const MergePhases::StateChange& change);
    void publishMergedList(MergePass& pass);
    void reconcilePublished(MergePass& pass);
    void reapAndStore(MergePass& pass);
    void updateSubagentStructures(MergePass& pass);
    /// Replaces the sub-agents of each parent and the ids of Codex sub-agent sessions.
    void setSubagentLinks(const QHash<QString, QList<ConversationReader::ConversationInfo>>& byParent,
                          const QSet<QString>& codexSubagentIds);
    void releaseDeferredDone(MergePass& pass);
    void applyActivationBookkeeping(MergePass& pass);
    void applyTranscriptPermissions(MergePass& pass);
    [[nodiscard]] bool passesCodexGates(MergePass& pass, const TranscriptPermission& permission);
    void createTranscriptPermissionCard(const TranscriptPermission& permission);
    void applyDesktopAccessRequests(MergePass& pass);
    void resolveUnlistedCodexPermissions(MergePass& pass);
    void runClosingSteps(MergePass& pass);
    // Shared steps of the permission phases.
    /// Puts the session's first published record into the permission state, with the given fields.
    void markConversationPermission(const QString& sessionId, const std::optional<QString>& tool,
                                    const std::optional<QString>& description, const std::optional<QString>& requestId);

    /// Has the usage provider take the shared usage snapshot.
    void refreshUsage();
    /// The terminals of the sessions shown running whose agent can be looked for there.
    [[nodiscard]] QList<TerminalSessionInfo> runningTerminalSessions() const;
    void endSessionWhoseAgentLeft(const TerminalSessionInfo& gone);

    /// Runs `call` on the mirror after the current main-thread work, when a mirror is set.
    void startMirrorTask(std::function<void(SessionMirror&)> call);
    /// Work for the main thread, handed the private half when the model still lives.
    using MainStep = std::function<void(IslandViewModelPrivate&)>;
    /// Runs `work` on the thread pool; what it posts runs on the main thread while the model lives.
    void runInBackground(std::function<void(const std::function<void(MainStep)>& post)> work);
    /// The gathering half of a pass, off the main thread; hands its snapshot to m_refresh.
    void gatherRefreshPass(bool newestFirst);
    void setHasCompletedInitialScan(bool done);
    /// Starts a history pass in the expanded mode (ProjectHistory decides whether one is due).
    void refreshProjectHistoryIfNeeded(const QDateTime& now);
    /// Adds the last two days of sessions to the history and hands them to the mirror; once per account.
    void backfillRecentProjectHistory();

    IslandViewModel& q;
    std::shared_ptr<Clock> m_clock;
    DisplayState* m_display;
    AccessibilityManager* m_accessibility;
    UsageDataProvider* m_usageProvider = nullptr;
    bool m_askedForAccessibility = false;

    SessionSources m_sources;
    SessionStore* m_store;
    PermissionExecutionMonitor* m_executionMonitor;
    std::unique_ptr<ClockTimer> m_usageRefreshTimer;
    SubagentIndex m_subagents;
    DoneCardQueue* m_doneCards;
    /// Which finished turns earn a done card, and their verification.
    struct DoneTurnHostAdapter;
    std::unique_ptr<DoneTurnHostAdapter> m_doneTurnHost;
    DoneTurnGate* m_doneTurnGate = nullptr;
    /// The pending cards and questions and what their requests went through.
    struct BoardHost;
    std::unique_ptr<BoardHost> m_boardHost;
    PermissionBoard* m_permissions = nullptr;
    std::unique_ptr<RefreshCoordinator> m_refresh;

    ProjectHistory* m_projectHistory;
    SessionMirror* m_mirror = nullptr;
    IslandViewModel::ConversationEventSink m_conversationEventSink;
    CodexPermissionChecks* m_codexChecks = nullptr;
    SessionTerminals* m_terminals = nullptr;
    /// Process facts of the last gathering pass, for main-thread decisions between passes.
    LivenessFacts m_liveness;
    TerminalBindings* m_terminalBindings;
    /// The stops the user or the agent just made, kept across restarts.
    std::unique_ptr<StoppedSessions> m_stops;
    /// The lifecycle's view of the model: the published list and the mirror.
    struct LifecycleHostAdapter;
    std::unique_ptr<LifecycleHostAdapter> m_lifecycleHost;
    SessionHolds* m_holds = nullptr;
    CompactionDisplay* m_compaction = nullptr;
    std::unique_ptr<ClearedSessionLinks> m_clearedSessions;
    SessionLifecycle* m_lifecycle = nullptr;
    /// The mirror and the sound player, as the hook router and the idle sweep reach them.
    struct ServicesHost;
    std::unique_ptr<ServicesHost> m_servicesHost;
    /// Hands each hook event to the owners it changes.
    std::unique_ptr<HookRouter> m_hooks;
    std::unique_ptr<IdleSweep> m_idleSweep;
    ProjectDetailsFill* m_projectDetails = nullptr;
    TerminalLivenessWatch* m_livenessWatch;

    AgentStatusTable* m_agentStatus;
    SoundPlayer* m_soundPlayer = nullptr;
};
