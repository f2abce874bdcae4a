#pragma once

#include "session/RefreshSnapshot.h"
#include "session/SessionTypes.h"
#include "transcripts/ConversationInfo.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class CodexParents;
class SessionStore;

// The decisions of the refresh merge: which state each gathered record takes, which records
// publish, which published ones stay or are reaped, which parked turns are released. Each phase reads
// what the pass gathered and the model's notes, and returns what should change; the model
// applies the change in one place (its store writes, cards, stops and trace lines), so a phase
// can be run and checked on its own.
namespace MergePhases {

using ConversationReader::ConversationInfo;

/// One trace line, kept in the order the phase wrote it: with a tag to the session console,
/// without to the debug trace.
struct LogLine {
    QByteArray tag;
    QString text;
    bool operator==(const LogLine&) const = default;
};

/// Writes the lines where their tags send them, in order.
void writeLog(const QList<LogLine>& lines);

/// What a pass reads: its gathered facts, the model's notes and the records published when it began.
struct MergeView {
    const RefreshSnapshot& snapshot;
    const SessionStore& store;
    const QHash<QString, ConversationInfo>& previous;
    QDateTime now;

    [[nodiscard]] std::optional<ConversationInfo> previousOf(const QString& sessionId) const;
};

/// What a state phase decided for one gathered record; empty when the phase leaves it alone.
struct StateChange {
    /// What the gathered record becomes.
    std::optional<ConversationInfo> record;
    /// The later state phases leave the record as it is.
    bool settled = false;
    /// The stop whose user-only suppression was traced.
    std::optional<QDateTime> userOnlyStopTraced;
    /// An aborted Codex turn: its activation notes and done-card marks go and its card is
    /// dismissed.
    bool turnCancelled = false;
    /// The stop to remember through the lifecycle (kept across restarts).
    std::optional<QDateTime> stopRemembered;
    /// The compaction note is spent: the transcript was written well after it.
    bool compactionSpent = false;
    std::optional<QDateTime> activatedAt;
    /// A stop noted without a stop hook (the ESC fallback).
    std::optional<QDateTime> stoppedAt;
    bool stopForgotten = false;
    /// The assistant message whose done card shows at once, for the record as it becomes.
    std::optional<QString> immediateDoneCard;
    /// A Claude turn the pass completes from running: the record goes to the done-card gate.
    bool turnFinished = false;
    QList<LogLine> log;
};

/// Positions of the gathered Codex records waiting on an edit or MCP approval no card shows yet:
/// the transcript alone does not prove the prompt, so they keep their published state until a
/// screen scan finds it.
[[nodiscard]] QList<qsizetype> unverifiedCodexPermissions(const QList<ConversationInfo>& gathered,
                                                          const QList<PermissionInfo>& cards);

/// A stopped session whose transcript ends in the user's prompt of before the stop completes.
[[nodiscard]] StateChange completeStoppedUserOnly(const ConversationInfo& record, const MergeView& view);
/// A session asking a question stays active; an aborted Codex turn is held while a fresh
/// activation stands, else cancelled.
[[nodiscard]] StateChange holdQuestionOrAbortedTurn(const ConversationInfo& record, const MergeView& view);
/// The state against the published record: a completed Codex session kept completed, stale
/// completions held, and a completion weighed against signs that the agent still works.
[[nodiscard]] StateChange assignSessionState(const ConversationInfo& record, const MergeView& view);
/// A turn that looks finished completes unless the agent still thinks or works; only for a
/// session published before the pass.
[[nodiscard]] StateChange evaluateLongThink(const ConversationInfo& record, const MergeView& view);
/// The ESC fallback, stops cleared by later work, and a stopped session shown completed.
[[nodiscard]] StateChange applyStopFallbacks(const ConversationInfo& record, const MergeView& view);

/// What a pass does with a session whose permission card shows.
enum class ShownPermission {
    /// The transcript moved past the request: its cards go as resolved.
    resolve,
    /// Only the Codex cards whose keys the transcript no longer lists go; the session stays waiting.
    partial,
    /// The card stands and the session stays waiting.
    hold,
};
/// Weighs the transcript against the card shown: a finished or cancelled turn resolves it, a
/// non-Claude session that moved on resolves it or (with keys still listed) its unlisted cards,
/// a Codex prompt still on screen holds it. `transcriptKeys`: the keys its transcript lists
/// pending; `sessionCards`: how many cards the session shows.
[[nodiscard]] ShownPermission settleShownPermission(const ConversationInfo& record, const MergeView& view,
                                                    const QSet<QString>& transcriptKeys, qsizetype sessionCards,
                                                    bool promptVisible);
/// The record as it keeps waiting: the published one, else the fresh one, in the permission
/// state with the tool and description of its first card (the record's own without one).
[[nodiscard]] ConversationInfo waitingPermissionRecord(const ConversationInfo& record, const MergeView& view,
                                                       const QList<PermissionInfo>& sessionCards);

/// One transcript permission of a non-Claude record, with the values its gates read.
struct TranscriptPermission {
    const ConversationInfo& record;
    QString tool;
    QString description;
    QString dedupKey;
    QString keyWithoutRequestId;
    bool transcriptMayCreate = true;
    double age = 0;
    QString command;
    std::optional<bool> screenState;
    QString prefix;
    QString trimmedDescription;
    bool alreadyPresent = false;
    QList<PermissionInfo> matchingCards;
    QDateTime now;

    [[nodiscard]] const QString& sessionId() const { return record.sessionId; }
    [[nodiscard]] bool isCodex() const { return record.agentType == ConversationReader::AgentType::codex; }
    [[nodiscard]] bool screenShown() const { return screenState.value_or(false); }
};

/// The first gate that holds a transcript permission back, or `pass`.
enum class TranscriptGate {
    /// A shell request that is only text a Codex terminal left behind.
    codexArtifact,
    /// Older than the stale limit and not on screen.
    stale,
    /// A Codex shell card shows, but its command left the screen.
    codexScreenGone,
    /// Answered since the rollout's last write.
    resolvedAfterUpdate,
    /// A Codex approval the transcript alone may not raise: a screen must show it.
    visibleRequired,
    /// A Codex shell command no screen confirms yet.
    screenUnconfirmed,
    /// The tool already started, escalated, before the transcript showed the request.
    pretoolProgress,
    /// Seen for less than a second and not on screen.
    grace,
    pass,
};
/// What a gate reads only when the gates before it let the request through, since reading some
/// of it notes it (the first sighting).
struct TranscriptGateFacts {
    std::function<bool()> resolvedAfterUpdate;
    std::function<bool()> escalatedToolStart;
    /// How long the request has been seen, its first sighting noted now unless known.
    std::function<double()> seenForSecs;
};
/// A request of an agent other than Codex meets the stale gate only.
[[nodiscard]] TranscriptGate transcriptPermissionGate(const TranscriptPermission& permission, double staleAfterSecs,
                                                      const TranscriptGateFacts& facts);

/// The Codex sub-agents of a list: the records each listed parent shows, and every sub-agent's id.
struct SubagentLinks {
    QHash<QString, QList<ConversationInfo>> byParent;
    QSet<QString> codexSubagentIds;
};
[[nodiscard]] SubagentLinks subagentLinks(const QList<ConversationInfo>& list, const CodexParents& parents);
/// Every record with its sub-agent counts: its Claude sub-agents and attached Codex ones, and
/// how many of them run.
[[nodiscard]] QList<ConversationInfo> withSubagentCounts(QList<ConversationInfo> list,
                                                         const QHash<QString, QList<ConversationInfo>>& byParent);

/// The gathered records as they publish: top-level ones first (over 20, every non-Claude one and
/// the newest Claude sessions up to 20, newest first), then the sub-agents.
[[nodiscard]] QList<ConversationInfo> publicationOrder(const QList<ConversationInfo>& gathered,
                                                       const QSet<QString>& subagentIds);

/// What reconciling the published list with the merged one decided.
struct ReconcileChange {
    /// The published list with its rewritten records; absent when none changed visibly.
    std::optional<QList<ConversationInfo>> published;
    /// Sessions whose note of the reply shown before their activation goes.
    QStringList staleRepliesDropped;
    QList<LogLine> log;
};
/// Each published record takes its merged reading, unless a fresh activation holds it; texts the
/// fresh reading lacks are kept from the published one.
[[nodiscard]] ReconcileChange reconcilePublished(const QList<ConversationInfo>& published,
                                                 const QList<ConversationInfo>& merged, const MergeView& view);

/// The working or waiting published sessions the scan no longer lists.
struct ReapChange {
    /// Stay listed: their file was written within 600 s.
    QList<ConversationInfo> kept;
    /// Leave: their file aged out of the scan.
    QSet<QString> agedOut;
    QList<LogLine> log;
};
/// Sub-agents, stopped sessions and sessions whose file is gone are left out of both.
[[nodiscard]] ReapChange reapUnlisted(const QList<ConversationInfo>& published, const QList<ConversationInfo>& merged,
                                      const QList<PermissionInfo>& cards, const CodexParents& parents,
                                      const MergeView& view);

/// A finished turn parked while its sub-agents ran, released now that none runs.
struct DoneRelease {
    /// Position in the published list.
    qsizetype index = 0;
    ConversationInfo record;
    /// Recent enough to show its done card.
    bool showsCard = false;
    QList<LogLine> log;
};
[[nodiscard]] QList<DoneRelease> deferredDoneReleases(const QList<ConversationInfo>& published,
                                                      const SessionStore& store, const QDateTime& now);

/// Compactions noted 3 s ago or more that no listed session ends by itself (active or
/// completed, with its dismissal scheduled).
[[nodiscard]] QStringList endedCompactions(const QList<ConversationInfo>& merged, const SessionStore& store,
                                           const QDateTime& now);

/// What became of one activation a hook left for the pass, in the store's order.
struct ActivationOutcome {
    enum class Kind {
        /// No listed session matched for 30 s: the note goes.
        expired,
        /// The session reads finished since the activation: it is not shown working.
        skipped,
        /// The session shows working from the activation on.
        applied,
    };
    QString key;
    Kind kind = Kind::expired;
    /// Position of the activated session in the published list.
    qsizetype index = -1;
    /// The listed record as it becomes (applied) or as it stands (skipped).
    ConversationInfo record;
    QDateTime activatedAt;
    QList<LogLine> log;
};
/// Activations still waiting for a listed session are left out.
[[nodiscard]] QList<ActivationOutcome> pendingActivationOutcomes(QList<ConversationInfo> published,
                                                                 const SessionStore& store, const QDateTime& now);

/// Sessions whose note of the reply before their activation went stale: unlisted, or their
/// transcript quiet for 120 s (600 s while it ends in the user's prompt).
[[nodiscard]] QStringList stalePreActivationReplies(const QList<ConversationInfo>& published,
                                                    const SessionStore& store, const QDateTime& now);
/// A session still waiting for the reply to its activation reads as ending in the user's
/// prompt, without the previous turn's tokens.
[[nodiscard]] QList<ConversationInfo> withAwaitedReplies(QList<ConversationInfo> published, const SessionStore& store);

}  // namespace MergePhases
