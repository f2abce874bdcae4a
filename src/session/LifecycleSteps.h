#pragma once

// Records and values the owners of a session's turns build alike; shared by the lifecycle, the
// prompt activation, the turn ends and the done-card gate only.

#include "session/ConversationRecords.h"
#include "session/SessionLifecycle.h"
#include "transcripts/claude/ClaudeTranscripts.h"
#include "transcripts/ProjectIdentity.h"
#include "transcripts/codex/CodexRollouts.h"

/// The record at work on a turn, as a prompt or renewed activity shows it: the turn's resets, no
/// answer, tool or sub-agents yet and the user's entry last; modified at `modified`, its user
/// turn from `userTime`.
[[nodiscard]] inline ConversationReader::ConversationInfo workingTurnRecord(ConversationReader::ConversationInfo record,
                                                                          const QDateTime& modified,
                                                                          const QDateTime& userTime)
{
    record = withMergeResets(std::move(record));
    record.lastAssistantMessage.reset();
    record.lastModified = modified;
    record.state = ConversationReader::SessionState::active;
    record.lastToolUse.reset();
    record.subagentCount = 0;
    record.lastMsgType = QStringLiteral("working");
    record.lastUserMessageTime = userTime;
    record.lastEntryIsUser = true;
    record.isPeersMessage = false;
    record.isAgentInvokedSkill = false;
    record.claudeSubAgents.clear();
    return record;
}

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
