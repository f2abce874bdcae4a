#pragma once

#include "session/MirrorTasks.h"
#include "transcripts/ConversationInfo.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class ActivationChecks;
class ClearedSessionLinks;
class Clock;
class CompactionDisplay;
class CodexPermissionChecks;
class SessionMirror;
class SessionStore;
class SessionCardsView;
class SessionHolds;
class SessionTerminals;
class StopAnswerWaits;
class StopConfirmations;
class StoppedSessions;
struct ActivationReads;
struct ClaudeTranscriptRead;
struct CodexRolloutRead;
struct PermissionInfo;
struct TranscriptFileFacts;
namespace ConversationReader {
struct ParsedMessages;
struct ProjectPathAndName;
}

/// What the lifecycle needs of the model around it: the mirror, the refresh and the hooks'
/// identities. The published list it reads and writes in the store; the cards on show it asks
/// `SessionCardsView` about, and what happens to turns it announces with its signals.
class LifecycleHost : public MirrorTasks {
public:
    /// The mirror for a call that must be made now; null while none is set.
    [[nodiscard]] virtual SessionMirror* mirror() const = 0;
    /// Shows the folder's name and git facts `read` gives on the session once read off the main thread.
    virtual void fillProjectDetails(const QString& sessionId, const QString& shownPath,
                                    std::function<ConversationReader::ProjectPathAndName()> read) = 0;
    /// A refresh pass now (`force`) or within the throttle.
    virtual void requestRefresh(bool force) = 0;
    /// An unforced refresh at most once per throttle; calls in between are dropped.
    virtual void throttledRefresh() = 0;

    /// The id the model keys the hook's session by; empty when the payload names none.
    [[nodiscard]] virtual QString hookSessionId(const QJsonObject& payload) const = 0;
    /// The last gathering pass saw the transcript open or the agent running.
    [[nodiscard]] virtual bool isRecentlyActive(const QString& transcript,
                                                ConversationReader::AgentType agent) const = 0;
    /// A refresh pass not held back by the throttle, as a new session needs.
    virtual void refreshPastThrottle() = 0;
    /// The terminals' side: screens and ttys, asked off the main thread; null while none are set.
    [[nodiscard]] virtual SessionTerminals* sessionTerminals() const = 0;
    /// The Codex permission checks; null while none are set.
    [[nodiscard]] virtual CodexPermissionChecks* codexChecks() const = 0;
};

/// What prompts, stops, interrupts and transcript changes do to a session: the activation (its
/// later checks are `ActivationChecks`'), the ends of turns (a stop's answer waits in
/// `StopAnswerWaits`, the backend's "complete" in `StopConfirmations`), turns the user aborted,
/// and the session last seen active. Its siblings own the stops (`StoppedSessions`), the
/// compaction shown (`CompactionDisplay`), the "/clear" successors (`ClearedSessionLinks`) and
/// the holds that keep one session's hook steps in order behind a read (`SessionHolds`). Main
/// thread only.
class SessionLifecycle : public QObject {
    Q_OBJECT

public:
    SessionLifecycle(std::shared_ptr<Clock> clock, SessionStore& store, StoppedSessions& stops, SessionHolds& holds,
                     CompactionDisplay& compaction, ClearedSessionLinks& cleared, SessionCardsView& cards,
                     LifecycleHost& host, QObject* parent = nullptr);
    ~SessionLifecycle() override;

    // Prompts (SessionLifecycle_activation.cpp).
    /// Shows the session a prompt names as working once its transcript is read off the main
    /// thread; `then` learns whether a listed session was activated, a placeholder made or the
    /// activation left for the next refresh. The session's later hook events wait for it.
    void markSessionsActive(const QJsonObject& payload, std::function<void(bool)> then = {});

    // A prompt's and a stop's hook steps (SessionLifecycle_turnHooks.cpp).
    /// Activates the session the prompt names; once it is, `onActivated` runs and the tool notes
    /// of the turn before are cleared.
    void submitPrompt(const QString& sessionId, const QJsonObject& payload, std::function<void()> onActivated);
    /// A stop or the session's end: a compaction ends and the turn completes; the backend hears
    /// it unless a permission or question card is pending.
    void endTurn(const QString& sessionId, const QString& event, const QJsonObject& payload);

    // Ends of turns (SessionLifecycle_completion.cpp).
    /// Completes the turns a stop names; transcripts are read off the main thread first, so the
    /// outcome lands a moment later.
    void markSessionsDone(const QJsonObject& payload);
    /// The session's agent quit or vanished in the middle of a turn: its requests and question
    /// are withdrawn, its cards go and the turn ends as interrupted.
    bool endQuitSession(const ConversationReader::ConversationInfo& conversation);

    // Interrupts (SessionLifecycle_interruption.cpp).
    /// Ends the session's turn as the user interrupted it; true when a listed session was completed.
    bool markSessionInterrupted(const QString& sessionId, const std::optional<QString>& cwd);
    /// A Codex rollout that ends in an aborted turn; true when the change is dealt with.
    /// `modified`: the rollout's modification date as read with `parsed`.
    bool codexCancelledFromJSONL(const QString& sessionId, const QString& path,
                                 const ConversationReader::CodexTranscriptState& parsed, bool force,
                                 const std::optional<QDateTime>& modified);

    // Sub-agents (SessionLifecycle_subagents.cpp).
    /// Rereads the parent's sub-agents off the main thread and stores them on its record.
    void refreshParentSubAgents(const QJsonObject& payload);

    /// Hands the published record at `index` to the mirror at once.
    void syncPublished(qsizetype index);

    // The session last seen active.
    [[nodiscard]] const std::optional<ConversationReader::ConversationInfo>& lastActiveConv() const
    {
        return m_lastActiveConv;
    }
    void setLastActiveConv(const std::optional<ConversationReader::ConversationInfo>& conversation);
    /// The session is no longer the last active one.
    void forgetLastActive(const QString& sessionId);
    /// Writes the record over the session's first published one (else appends it and folds
    /// duplicates, `reason`) and makes it the last active session.
    void publishSessionRecord(const ConversationReader::ConversationInfo& record, const QString& reason);

    // Codex rollouts' metadata as the last gathering pass read it, for parent links between passes.
    void setCodexMetas(const QHash<QString, ConversationReader::CodexSessionMeta>& metas) { m_codexMetas = metas; }
    [[nodiscard]] ConversationReader::CodexSessionMeta codexSessionMeta(const QString& sessionFile) const
    {
        return m_codexMetas.value(sessionFile);
    }
    /// A parent link read from a rollout since the last gathering pass.
    void noteCodexParent(const QString& sessionFile, const QString& parentId)
    {
        m_codexMetas[sessionFile].parentSessionId = parentId;
    }
    /// The parent of a Codex sub-agent session, from its record or its rollout's metadata.
    [[nodiscard]] std::optional<QString> codexParentSessionId(const ConversationReader::ConversationInfo& c) const;

    // Transcript changes, as a file-activity pass read them off the main thread; each answers
    // whether it dealt with the change (SessionLifecycle_claudeTranscripts.cpp,
    // SessionLifecycle_codexTranscripts.cpp, SessionLifecycle_fileActivity.cpp).
    /// A Claude transcript's finished or working turn completes or activates its session.
    bool claudeFromJSONL(const QString& sessionId, const QString& path, const ClaudeTranscriptRead& read);
    /// A finished Codex turn completes its session, or lists a fresh unlisted one as completed.
    bool codexCompletedFromJSONL(const QString& sessionId, const QString& path, const CodexRolloutRead& read);
    /// A Codex rollout with a new user turn makes its session active.
    bool codexActiveFromJSONL(const QString& sessionId, const QString& path, const CodexRolloutRead& read);
    /// The one decision for a written transcript file; `codex` only for a Codex rollout,
    /// `endsInterrupted` as the file's tail was read off the main thread. False asks the watcher
    /// for its general change handling too.
    bool applySessionFileParse(const TranscriptFileFacts& file, const CodexRolloutRead* codex, bool endsInterrupted);

signals:
    // Turns as they end and start again; connected directly, so subscribers act in step.
    /// A transcript shows the session's turn finished with the record's answer, or without it yet.
    void turnFinished(const ConversationReader::ConversationInfo& record);
    /// A stop ended the turn listed at `index`: `done` with its answer, `listed` as now published.
    void turnStopped(qsizetype index, const ConversationReader::ConversationInfo& done,
                     const ConversationReader::ConversationInfo& listed, const std::optional<QString>& assistantText);
    /// The session's turn ends without a card to show: aborted, cut, or held by an access request.
    void turnCancelled(const QString& sessionId);
    /// The session works on a new turn; `keepsCard` when its last answer's card may stay up.
    void reactivated(const QString& sessionId, bool keepsCard);
    /// The session no longer waits on a request: its turn ended, or its answered request let it go on.
    void waitEnded(const QString& sessionId);
    /// A finished Codex turn left requests unanswered; they go back to the phone as pending.
    void requestsOutlivedTurn(const QString& sessionId);
    /// The session's requests will never be answered: refused in the terminal, the turn aborted
    /// or the agent gone (`reason`).
    void requestsAbandoned(const QString& sessionId, const QString& reason);
    /// The session's transcript `path` is shown no more: an observer's, or its agent quit mid-turn.
    void sessionLeft(const QString& sessionId, const QString& path);
    /// The session's transcript asks for desktop access, unanswered: it waits on the request.
    void accessRequestWaiting(const QString& sessionId);

private:
    struct ClaudeTransition;
    struct StopTarget;
    [[nodiscard]] const QList<ConversationReader::ConversationInfo>& conversations() const;
    void forgetFinishedTurn(const QString& sessionId);
    /// What a turn end tells the mirror: the turn's rows, and "complete" unless a stopped
    /// Claude session's last answer is still to be confirmed.
    void mirrorTurnEnd(const QString& sid, const std::optional<ConversationReader::ConversationInfo>& conversation);
    /// The record replaces the last active one when that is the same session.
    void updateLastActive(const ConversationReader::ConversationInfo& record);
    // Steps of the activation and the checks that keep it or roll it back.
    void clearBuiltinCommandMarks(const QString& command, const QJsonObject& payload);
    [[nodiscard]] std::optional<qsizetype> activationTarget(const QJsonObject& payload) const;
    bool activateSession(const QJsonObject& payload, const std::optional<QString>& prompt,
                         const ActivationReads& reads);
    bool activateListedSession(qsizetype index, const std::optional<QString>& prompt, const ActivationReads& reads);
    bool activateUnlistedSession(const QJsonObject& payload, const std::optional<QString>& prompt,
                                 const ActivationReads& reads);
    [[nodiscard]] QDateTime activityTime(const QString& transcript, ConversationReader::AgentType agent,
                                         const QDateTime& activation, const QDateTime& modifiedBefore) const;
    [[nodiscard]] bool hasVisiblePendingCodexPermission(const QString& sessionId);
    bool shouldSkipCancelledCodexActivation(const QString& sessionId, const std::optional<QString>& prompt,
                                            const ActivationReads& reads);
    // Steps of the ends of turns.
    void completeStops(const QJsonObject& payload, const QDateTime& received, const QList<StopTarget>& targets);
    bool completeStop(const StopTarget& target, const QJsonObject& payload, const QDateTime& received);
    /// Remembers a Claude stop whose transcript shows the turn finished or whose payload carries
    /// the answer; the latter completes the turn once the transcript shows it, or from the payload.
    void commitClaudeStop(const StopTarget& target, const QJsonObject& payload);
    void completeAgentTurn(const StopTarget& target, const QString& event);
    void abortCodexTurn(qsizetype index, const ConversationReader::CodexTranscriptState& parsed);
    void handleUnmatchedStop(const QJsonObject& payload);
    [[nodiscard]] bool isStaleStopHook(const ConversationReader::ConversationInfo& conversation,
                                       const QJsonObject& payload) const;
    void applyComputerUseAccessRequest(const ConversationReader::ParsedMessages& parsed, qsizetype index);
    // Steps of the transcript changes.
    void purgeObserverSession(const QString& sessionId, const QString& path);
    bool endCutTurn(const QString& sessionId);
    [[nodiscard]] bool isClaudeStillThinking(const ClaudeTransition& t, const ClaudeTranscriptRead& read);
    bool completeClaudeTurn(const ClaudeTransition& t, const ClaudeTranscriptRead& read, bool interrupted);
    [[nodiscard]] bool allowsWorkingAfterCompletion(const ClaudeTransition& t,
                                                    const ConversationReader::ParsedMessages& parsed);
    bool activateClaudeTurn(const ClaudeTransition& t, const ConversationReader::ParsedMessages& parsed);
    /// A working read of the turn a Stop ended, taken before the stop or echoing it.
    [[nodiscard]] bool readPredatesStop(const ClaudeTransition& t, const ConversationReader::ParsedMessages& parsed) const;
    /// Writes the record over the session's entry, or appends it and folds duplicates (`reason`).
    void storeTranscriptRecord(const std::optional<qsizetype>& index, const ConversationReader::ConversationInfo& record,
                               const QString& reason);
    bool completeUnlistedCodexTurn(const QString& sessionId, const QString& path, const CodexRolloutRead& read);
    bool completeListedCodexTurn(qsizetype index, const QString& path, const CodexRolloutRead& read);
    void releaseCodexTurn(const QString& sessionId);
    [[nodiscard]] bool isRepeatedCodexActivation(const ConversationReader::ConversationInfo& existing,
                                                 const ConversationReader::CodexTranscriptState& state) const;
    [[nodiscard]] bool applyCodexFileRoute(const TranscriptFileFacts& file, const CodexRolloutRead& codex);
    /// The permission-state session's file grew: clear a resolved permission; true when held.
    [[nodiscard]] bool holdForPermission(const QString& sessionId);
    void noteFileActivity(const QString& sessionId);

    std::shared_ptr<Clock> m_clock;
    SessionStore& m_store;
    SessionCardsView& m_cards;
    StoppedSessions& m_stops;
    SessionHolds& m_holds;
    CompactionDisplay& m_compaction;
    ClearedSessionLinks& m_cleared;
    LifecycleHost& m_host;
    ActivationChecks* m_activationChecks;
    StopConfirmations* m_stopConfirmations;
    StopAnswerWaits* m_stopAnswers;
    std::optional<ConversationReader::ConversationInfo> m_lastActiveConv;
    QHash<QString, ConversationReader::CodexSessionMeta> m_codexMetas;
};
