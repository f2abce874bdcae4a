#pragma once

#include "session/LifecycleHost.h"
#include "transcripts/ConversationInfo.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class ClaudeTranscriptTurns;
class Clock;
class CodexRolloutMetas;
class CodexTranscriptTurns;
class CompactionDisplay;
class ProjectDetailsFill;
class SessionCardsView;
class SessionStore;
class StoppedSessions;
class TurnActivity;
struct CodexRolloutRead;
struct TranscriptFileFacts;

/// What interrupts and transcript changes do to a session: turns the user aborted, and the one
/// decision for a written transcript file, which hands Claude transcripts and Codex rollouts to
/// their own turns (`ClaudeTranscriptTurns`, `CodexTranscriptTurns`) and announces what they do.
/// Its siblings own what a prompt does (`PromptActivation`), what a stop does (`TurnEnds`), the
/// turn's activation and tool marks (`TurnActivity`), the stops (`StoppedSessions`), the
/// compaction shown (`CompactionDisplay`) and the rollouts' metadata (`CodexRolloutMetas`).
/// Main thread only.
class SessionLifecycle : public QObject {
    Q_OBJECT

public:
    SessionLifecycle(std::shared_ptr<Clock> clock, SessionStore& store, TurnActivity& activity, StoppedSessions& stops,
                     CompactionDisplay& compaction, SessionCardsView& cards, CodexRolloutMetas& codexMetas,
                     ProjectDetailsFill& projectDetails, LifecycleHost& host, QObject* parent = nullptr);
    ~SessionLifecycle() override;

    [[nodiscard]] ClaudeTranscriptTurns& claudeTurns() const;
    [[nodiscard]] CodexTranscriptTurns& codexTurns() const;
    /// The rollouts' metadata its Codex turns keep parent links in.
    [[nodiscard]] const CodexRolloutMetas& codexMetas() const;

    /// Ends the session's turn as the user interrupted it; true when a listed session was completed.
    bool markSessionInterrupted(const QString& sessionId, const std::optional<QString>& cwd);
    /// Rereads the parent's sub-agents off the main thread and stores them on its record.
    void refreshParentSubAgents(const QJsonObject& payload);
    /// The one decision for a written transcript file; `codex` only for a Codex rollout,
    /// `endsInterrupted` as the file's tail was read off the main thread. False asks the watcher
    /// for its general change handling too.
    bool applySessionFileParse(const TranscriptFileFacts& file, const CodexRolloutRead* codex, bool endsInterrupted);

signals:
    // Turns as they end and start again; connected directly, so subscribers act in step.
    /// A transcript shows the session's turn finished with the record's answer, or without it yet.
    void turnFinished(const ConversationReader::ConversationInfo& record);
    /// The session's turn ends without a card to show: aborted or cut.
    void turnCancelled(const QString& sessionId);
    /// The session works on a new turn; `keepsCard` when its last answer's card may stay up.
    void reactivated(const QString& sessionId, bool keepsCard);
    /// The session no longer waits on a request: its turn ended, or its answered request let it go on.
    void waitEnded(const QString& sessionId);
    /// A finished Codex turn left requests unanswered; they go back to the phone as pending.
    void requestsOutlivedTurn(const QString& sessionId);
    /// The session's requests will never be answered: refused in the terminal or the turn
    /// aborted (`reason`).
    void requestsAbandoned(const QString& sessionId, const QString& reason);
    /// The session's transcript `path` is an observer's, shown no more.
    void sessionLeft(const QString& sessionId, const QString& path);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
