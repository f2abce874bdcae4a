#pragma once

// The model's private half: its collaborators and the hosts it lends them. Included by the
// model's own .cpp file only.

#include "session/IslandViewModel.h"
#include "session/RefreshSnapshot.h"
#include "session/SessionServices.h"
#include "session/SessionTypes.h"
#include "session/CodexRolloutMetas.h"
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
class PromptActivation;
class ProjectHistory;
class RefreshCoordinator;
class RefreshMerge;
class SessionHolds;
class SessionLifecycle;
class SessionStore;
class SessionTerminals;
class SoundPlayer;
class StoppedSessions;
class TerminalBindings;
class TerminalLivenessWatch;
class TurnActivity;
class TurnEnds;
class TurnOutcomes;
class UsageDataProvider;

class IslandViewModelPrivate {
public:
    IslandViewModelPrivate(IslandViewModel& face, std::shared_ptr<AccessibilityTrust> trust,
                           std::shared_ptr<TtyDevice> ttys, std::shared_ptr<Workspace> workspace,
                           std::shared_ptr<Clock> clock, SessionSources sources, UsageDataProvider& usage,
                           SoundPlayer& sounds);
    ~IslandViewModelPrivate();
    Q_DISABLE_COPY_MOVE(IslandViewModelPrivate)

    /// Wires the collaborators to the face and restores what was saved; runs once the face holds
    /// its private half, since what it sets off may reach the face.
    void start();
    void connectTurnSignals();
    /// Every turn owner's outcomes reach the done gate, the board and the done cards alike.
    void connectTurnOutcomes(TurnOutcomes& owner);
    void connectTurnEnds();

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

    IslandViewModel& q;
    std::shared_ptr<Clock> m_clock;
    DisplayState* m_display;
    AccessibilityManager* m_accessibility;
    UsageDataProvider& m_usageProvider;
    bool m_askedForAccessibility = false;

    SessionSources m_sources;
    SessionStore* m_store;
    std::unique_ptr<TurnActivity> m_activity;
    PermissionExecutionMonitor* m_executionMonitor;
    std::unique_ptr<ClockTimer> m_usageRefreshTimer;
    SubagentIndex m_subagents;
    CodexRolloutMetas m_codexMetas;
    /// The last pass's process facts: the merge writes them, a prompt's activation reads them.
    LivenessFacts m_liveness;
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
    CodexChecksPort m_codexChecks;
    SessionTerminals* m_terminals = nullptr;
    TerminalBindings* m_terminalBindings;
    /// The stops the user or the agent just made, kept across restarts.
    std::unique_ptr<StoppedSessions> m_stops;
    /// The lifecycle's view of the model: the published list and the mirror.
    struct LifecycleHostAdapter;
    std::unique_ptr<LifecycleHostAdapter> m_lifecycleHost;
    SessionHolds* m_holds = nullptr;
    CompactionDisplay* m_compaction = nullptr;
    std::unique_ptr<ClearedSessionLinks> m_clearedSessions;
    PromptActivation* m_activation = nullptr;
    SessionLifecycle* m_lifecycle = nullptr;
    TurnEnds* m_turnEnds = nullptr;
    /// The mirror as the hook router, the idle sweep and the refresh merge reach it.
    struct MirrorHost;
    std::unique_ptr<MirrorHost> m_mirrorHost;
    /// Hands each hook event to the owners it changes.
    std::unique_ptr<HookRouter> m_hooks;
    std::unique_ptr<IdleSweep> m_idleSweep;
    /// Applies each pass's merge to the owners.
    std::unique_ptr<RefreshMerge> m_merge;
    ProjectDetailsFill* m_projectDetails = nullptr;
    TerminalLivenessWatch* m_livenessWatch;

    AgentStatusTable* m_agentStatus;
    SoundPlayer& m_sounds;
};
