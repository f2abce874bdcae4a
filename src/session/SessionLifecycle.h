#pragma once

#include "session/LifecycleHost.h"
#include "session/TurnOutcomes.h"

#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>

class ClaudeTranscriptTurns;
class CodexRolloutMetas;
class CodexTranscriptTurns;
struct CodexRolloutRead;
struct TranscriptFileFacts;
struct TurnParts;

/// What interrupts and transcript changes do to a session: turns the user aborted, and the one
/// decision for a written transcript file, which hands Claude transcripts and Codex rollouts to
/// their own turns (`ClaudeTranscriptTurns`, `CodexTranscriptTurns`) and announces what they do.
/// Its siblings own what a prompt does (`PromptActivation`), what a stop does (`TurnEnds`), the
/// turn's activation and tool marks (`TurnActivity`), the stops (`StoppedSessions`), the
/// compaction shown (`CompactionDisplay`) and the rollouts' metadata (`CodexRolloutMetas`).
/// Its own outcomes are an interrupt's and an answered permission's; its transcript turns
/// announce theirs themselves. Main thread only.
class SessionLifecycle : public TurnOutcomes {
    Q_OBJECT

public:
    SessionLifecycle(const TurnParts& parts, CodexRolloutMetas& codexMetas, QObject* parent = nullptr);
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

private:
    struct Private;
    std::unique_ptr<Private> d;
};
