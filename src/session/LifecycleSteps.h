#pragma once

// Values the session lifecycle hands between its steps; shared by the lifecycle's
// IslandViewModel_*.cpp files only.

#include "session/IslandViewModel.h"
#include "transcripts/claude/ClaudeTranscripts.h"
#include "transcripts/codex/CodexRollouts.h"

/// What an activation left for the check 12 s later that keeps it or rolls it back.
struct IslandViewModel::ActivationCommit {
    QString sessionId;
    QDateTime activation;
    QString sessionFile;
    std::optional<QString> prompt;
    /// The transcript's modification date just before the activation.
    QDateTime modifiedBefore;
    /// The record before the activation; absent for a placeholder.
    std::optional<ConversationReader::ConversationInfo> previous;
};

/// A conversation a stop names, with its transcript read off the main thread.
struct IslandViewModel::StopTarget {
    QString sessionId;
    std::optional<ConversationReader::ParsedMessages> claude;
    std::optional<ConversationReader::CodexTranscriptState> codex;
    /// A Codex session's parent, from its rollout's metadata.
    std::optional<QString> codexParent;
};

/// The record of a turn the user aborted: completed and "cancelled", without its last answer.
[[nodiscard]] ConversationReader::ConversationInfo cancelledTurnRecord(
    const ConversationReader::ConversationInfo& conversation, const ConversationReader::CodexTranscriptState& parsed,
    const QDateTime& now);
