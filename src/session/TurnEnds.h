#pragma once

#include "session/TurnOutcomes.h"

#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>

struct ClaudeTranscriptRead;
struct TurnParts;

/// What a stop hook does to the sessions it names: their transcripts are read off the main
/// thread, then each turn completes, is held for a Claude answer still on its way (the waits are
/// its own `StopAnswerWaits`), is found aborted, or the stop is stale. The backend hears the turn
/// end; a stopped Claude session's "complete" waits for its transcript (`StopConfirmations`).
/// Main thread only.
class TurnEnds : public TurnOutcomes {
    Q_OBJECT

public:
    explicit TurnEnds(const TurnParts& parts, QObject* parent = nullptr);
    ~TurnEnds() override;

    /// A stop or the session's end: a compaction ends and the turn completes; the backend hears
    /// it unless a permission or question card is pending.
    void endTurn(const QString& sessionId, const QString& event, const QJsonObject& payload);
    /// Completes the turns a stop names; the outcome lands once their transcripts are read.
    void markSessionsDone(const QJsonObject& payload);
    /// The session's agent quit or vanished in the middle of a turn: its requests and question
    /// are withdrawn, its cards go and the turn is for ending as interrupted.
    bool endQuitSession(const ConversationReader::ConversationInfo& conversation);

signals:
    /// A stop ended the turn listed at `index`: `done` with its answer, `listed` as now published.
    void turnStopped(qsizetype index, const ConversationReader::ConversationInfo& done,
                     const ConversationReader::ConversationInfo& listed, const std::optional<QString>& assistantText);
    /// The session's transcript asks for desktop access, unanswered: it waits on the request.
    void accessRequestWaiting(const QString& sessionId);
    /// The agent quit mid-turn, after its session left: its turn ends as interrupted.
    void quitMidTurn(const QString& sessionId);
    /// The transcript a stop waited on now shows its turn finished.
    void stopAnswerShown(const QString& sessionId, const QString& sessionFile, const ClaudeTranscriptRead& read);
    /// A stopped Codex session's rollout names its parent.
    void codexParentRead(const QString& sessionFile, const QString& parentId);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
