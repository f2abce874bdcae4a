#pragma once

#include "session/TurnOutcomes.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>

class CodexRolloutMetas;
struct CodexRolloutRead;
struct TurnParts;

/// What a Codex rollout read off the main thread does to its session: a finished turn completes
/// it (or lists a fresh unlisted one as completed), a new user turn activates it, and an aborted
/// turn ends it without a card. Each answers whether it dealt with the change. Main thread only.
class CodexTranscriptTurns : public TurnOutcomes {
    Q_OBJECT

public:
    CodexTranscriptTurns(const TurnParts& parts, CodexRolloutMetas& metas, QObject* parent = nullptr);
    ~CodexTranscriptTurns() override;

    /// A finished turn completes its session, or lists a fresh unlisted one as completed.
    bool applyFinished(const QString& sessionId, const QString& path, const CodexRolloutRead& read);
    /// A new user turn makes its session active.
    bool applyWorking(const QString& sessionId, const QString& path, const CodexRolloutRead& read);
    /// An aborted turn (or any, with `force`) completes its session without an answer.
    /// `modified`: the rollout's modification date as read with `parsed`.
    bool applyCancelled(const QString& sessionId, const QString& path,
                        const ConversationReader::CodexTranscriptState& parsed, bool force,
                        const std::optional<QDateTime>& modified);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
