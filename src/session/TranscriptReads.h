#pragma once

#include "transcripts/claude/ClaudeTranscripts.h"
#include "transcripts/codex/CodexApprovals.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

struct ProcessSnapshot;

/// What the name of a written transcript file says, worked out once per notification.
struct TranscriptFileFacts {
    QString path{};
    QString fileName{};
    /// The file name without its last extension.
    QString baseName{};
    /// The agent's session id: a rollout's UUID, the last 8 characters of a "session-….json"
    /// chat, else the base name.
    QString sessionId{};

    [[nodiscard]] static TranscriptFileFacts fromPath(const QString& path);
    [[nodiscard]] bool isCodexRollout() const { return baseName.startsWith(QLatin1String("rollout-")); }
    [[nodiscard]] bool isClaudeTranscript() const
    {
        return path.contains(QLatin1String("/.claude/projects/")) && fileName.endsWith(QLatin1String(".jsonl"));
    }

    bool operator==(const TranscriptFileFacts&) const = default;
};

/// A Claude Code transcript as a file-activity pass read it, off the main thread.
struct ClaudeTranscriptRead {
    ConversationReader::ParsedMessages parsed{};
    /// The transcript's tail ends with the user interrupting, whatever the parse says.
    bool endsInterrupted = false;
    /// The turn's last row is the user refusing or interrupting a tool call: the agent waits
    /// for the user without an answer of its own.
    bool endsAtCutToolCall = false;
    /// Absent when the file's attributes cannot be read.
    std::optional<QDateTime> modified{};
    /// A "claude" process runs, or ran within the last 30 s.
    bool agentRecentlyRunning = false;
};

/// A Codex rollout as a file-activity pass read it, off the main thread.
struct CodexRolloutRead {
    ConversationReader::CodexTranscriptState state{};
    ConversationReader::CodexSessionMeta meta{};
    /// Absent when the file's attributes cannot be read.
    std::optional<QDateTime> modified{};
    /// Unanswered MCP requests; looked for only when the session waits on one or the tail
    /// mentions MCP traffic.
    QList<ConversationReader::CodexMcpPermissionPending> mcpElicitations{};
    bool mcpScanRan = false;
    /// The scan ran, found nothing open, and the tail shows a request answered or the turn over.
    bool tailShowsMcpResolution = false;
    /// Taken only while the rollout holds an unanswered escalation request.
    std::shared_ptr<const ProcessSnapshot> processes{};
    /// The tail holds an escalation request, answered or not; the parse, which may hand back
    /// its result of the last two seconds, need not list it yet.
    bool tailAsksEscalation = false;
};

/// The file-activity reads; each runs off the main thread and never fails (an unreadable file
/// gives the readers' empty results).
namespace TranscriptReads {

[[nodiscard]] ClaudeTranscriptRead readClaudeTranscript(const QString& path);
/// Any other agent's JSON-lines file: whether its tail ends with a user interrupt.
[[nodiscard]] bool readEndsInterrupted(const QString& path);
/// `sessionWaitsOnMcp`: the session model shows an MCP permission of the session.
[[nodiscard]] CodexRolloutRead readCodexRollout(const QString& path, bool sessionWaitsOnMcp, const QDateTime& now);

}  // namespace TranscriptReads
