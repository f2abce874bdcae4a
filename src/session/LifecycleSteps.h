#pragma once

// Records and values the owners of a session's turns build alike; shared by the lifecycle, the
// prompt activation, the turn ends and the done-card gate only.

#include "session/SessionLifecycle.h"
#include "transcripts/claude/ClaudeTranscripts.h"
#include "transcripts/ProjectIdentity.h"
#include "transcripts/codex/CodexRollouts.h"

/// The record of a turn the user aborted: completed and "cancelled", without its last answer.
[[nodiscard]] ConversationReader::ConversationInfo cancelledTurnRecord(
    const ConversationReader::ConversationInfo& conversation, const ConversationReader::CodexTranscriptState& parsed,
    const QDateTime& now);

[[nodiscard]] inline bool isBlank(const std::optional<QString>& text)
{
    return !text || text->trimmed().isEmpty();
}

/// A finished turn's texts and counts: the rollout's parse where there is one, the record's
/// answer and the larger counts while the parse is the record's own user turn.
struct ResolvedTurn {
    std::optional<QString> user;
    std::optional<QString> assistant;
    std::optional<QDateTime> userTime;
    qint64 input = 0, output = 0, cacheRead = 0, context = 0;
    std::optional<QString> model;
};

[[nodiscard]] ResolvedTurn resolveTurn(const ConversationReader::ConversationInfo& c,
                                       const std::optional<ConversationReader::CodexTranscriptState>& r);
