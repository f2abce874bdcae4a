#pragma once

#include "session/MirrorTasks.h"
#include "session/RefreshSnapshot.h"
#include "transcripts/ConversationInfo.h"

#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>

class AgentStatusTable;
class ClearedSessionLinks;
class Clock;
class CodexChecksPort;
class CodexRolloutMetas;
class CompactionDisplay;
class DoneTurnGate;
class PermissionBoard;
class ProjectHistory;
class RefreshCoordinator;
class SessionStore;
class StoppedSessions;
class SubagentIndex;
class TurnActivity;
namespace MergePhases {
struct StateChange;
struct TranscriptPermission;
enum class TranscriptGate;
}

/// The main-thread half of a refresh pass: runs the merge's phases (MergePhases) over what the
/// pass gathered and applies the changes they return to the owners, in fixed order. Keeps the
/// process facts of the last pass for decisions between passes. Main thread only.
class RefreshMerge {
public:
    RefreshMerge(std::shared_ptr<Clock> clock, SessionStore& store, PermissionBoard& board, CodexRolloutMetas& codexMetas,
                 DoneTurnGate& doneTurnGate, StoppedSessions& stops, CompactionDisplay& compaction,
                 TurnActivity& activity, ClearedSessionLinks& clearedSessions, AgentStatusTable& agentStatus,
                 ProjectHistory& history, SubagentIndex& subagents, LivenessFacts& liveness,
                 const RefreshCoordinator& refresh, MirrorTasks& mirror,
                 const CodexChecksPort& codexChecks);
    ~RefreshMerge();
    Q_DISABLE_COPY_MOVE(RefreshMerge)

    /// Replaces the process facts and the Codex rollouts' metadata with the pass's, before the merge.
    void takeFacts(const RefreshSnapshot& snapshot);
    /// Merges the pass into the published list and the notes, without touching the disk.
    void merge(const RefreshSnapshot& snapshot);

private:
    struct Pass;
    using TranscriptPermission = MergePhases::TranscriptPermission;

    // Phases, in the order they run.
    void suppressUnverifiedCodexPermissions(Pass& pass);
    [[nodiscard]] bool settleShownPermission(Pass& pass, qsizetype i);
    /// Applies what a state phase decided for the gathered record; true when settled.
    bool applyStateChange(Pass& pass, qsizetype i, const MergePhases::StateChange& change);
    void publishMergedList(Pass& pass);
    void reconcilePublished(Pass& pass);
    void reapAndStore(Pass& pass);
    void updateSubagentStructures(Pass& pass);
    void releaseDeferredDone(Pass& pass);
    void applyActivationBookkeeping(Pass& pass);
    void applyTranscriptPermissions(Pass& pass);
    [[nodiscard]] bool passesCodexGates(Pass& pass, const TranscriptPermission& permission);
    void createTranscriptPermissionCard(const TranscriptPermission& permission);
    void applyDesktopAccessRequests(Pass& pass);
    void resolveUnlistedCodexPermissions(Pass& pass);
    void runClosingSteps(Pass& pass);
    /// Puts the session's first published record into the permission state, with the given fields.
    void markConversationPermission(const QString& sessionId, const std::optional<QString>& tool,
                                    const std::optional<QString>& description, const std::optional<QString>& requestId);

    std::shared_ptr<Clock> m_clock;
    SessionStore& m_store;
    PermissionBoard& m_permissions;
    CodexRolloutMetas& m_codexMetas;
    DoneTurnGate& m_doneTurnGate;
    StoppedSessions& m_stops;
    CompactionDisplay& m_compaction;
    TurnActivity& m_activity;
    ClearedSessionLinks& m_clearedSessions;
    AgentStatusTable& m_agentStatus;
    ProjectHistory& m_projectHistory;
    SubagentIndex& m_subagents;
    const RefreshCoordinator& m_refresh;
    LivenessFacts& m_liveness;
    MirrorTasks& m_mirror;
    const CodexChecksPort& m_codexChecks;
};
