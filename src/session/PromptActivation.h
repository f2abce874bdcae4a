#pragma once

#include "session/TurnOutcomes.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class ClearedSessionLinks;
class SessionHolds;
struct LivenessFacts;
struct TurnParts;

/// What a prompt does to the session it names: the session shows a working turn once its
/// transcript is read off the main thread, a session not listed yet gets a placeholder (or waits
/// for the next refresh), and the agent's own commands only clear their marks. The checks that
/// keep the activation or roll it back later are its own (`ActivationChecks`). While a prompt is
/// decided, the session's later hook steps wait in `SessionHolds`. Main thread only.
class PromptActivation : public TurnOutcomes {
    Q_OBJECT

public:
    /// `liveness`: the last pass's process facts, which date the activity of a prompt's turn.
    PromptActivation(const TurnParts& parts, SessionHolds& holds, ClearedSessionLinks& cleared,
                     const LivenessFacts& liveness, QObject* parent = nullptr);
    ~PromptActivation() override;

    /// Activates the session the prompt names; `then` learns whether a listed session was
    /// activated, a placeholder made, or the activation left for the next refresh.
    void markSessionsActive(const QJsonObject& payload, std::function<void(bool)> then);
    /// A prompt hook: once the session is activated, `onActivated` runs and the tool notes of
    /// the turn before go.
    void submitPrompt(const QString& sessionId, const QJsonObject& payload, std::function<void()> onActivated);

signals:
    /// The Codex rollout shows the prompt's turn aborted already, as read at `modified`: the
    /// activation is skipped and the turn is for ending as cancelled.
    void abortedTurnFound(const QString& sessionId, const QString& path,
                          const ConversationReader::CodexTranscriptState& parsed,
                          const std::optional<QDateTime>& modified);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
