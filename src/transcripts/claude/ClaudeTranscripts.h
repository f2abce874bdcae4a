#pragma once

#include "transcripts/ConversationInfo.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class Clock;

namespace ConversationReader {

class ProjectIdentityMemo;

// ── Session folders and the parse of a transcript tail ────────────────────────────────────

/// ~/.claude/projects: one folder per encoded project path, one ".jsonl" per session.
[[nodiscard]] QString claudeProjectsDirectory();

/// What the tail of a Claude Code (or Factory Droid) transcript says. The default value is the
/// empty parse: a parser starts from it and returns it unchanged when nothing can be read.
struct ParsedMessages {
    std::optional<QString> user{};
    std::optional<QString> assistant{};
    QString lastMsgType = QStringLiteral("working");
    std::optional<QString> lastToolUse{};
    qint64 subagentCount = 0;
    std::optional<QDateTime> lastUserMessageTime{};
    std::optional<QDateTime> lastActivityTimestamp{};
    bool lastEntryIsUser = false;
    bool isPeersMessage = false;
    bool isAgentInvokedSkill = false;
    bool lastAssistantHadToolUse = false;
    bool sawCompactedMarker = false;
    bool claudeStopHookConfirmed = false;
    std::optional<QString> cwd{};
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;
    qint64 cacheReadTokens = 0;
    qint64 cacheCreationTokens = 0;
    std::optional<QString> modelName{};
    std::optional<QString> thinkingEffort{};
    std::optional<QString> permissionTool{};  ///< present while a permission request is unanswered
    std::optional<QString> permissionDescription{};
    std::optional<QString> permissionRequestId{};

    bool operator==(const ParsedMessages&) const = default;
};

// ── Claude transcripts: entry filters and probes ──────────────────────────────────────────

/// Entry types that are never conversation: "permission-mode", "file-history-snapshot",
/// "attachment", "last-prompt", "summary", "system", "queue-operation", "ai-title".
[[nodiscard]] const QSet<QString>& claudeSkippedEntryTypes();
/// The raw line holds one of the markers (lets readers drop lines before parsing JSON).
[[nodiscard]] bool lineContainsAnyMarker(const QList<QByteArray>& markers, QByteArrayView line);
/// String content, else the "text" elements joined by line feeds; absent when neither.
[[nodiscard]] std::optional<QString> claudeMessageText(const QJsonObject& message);
/// "isMeta", the automatic "Continue from where you left off." and the synthetic "No response requested.".
[[nodiscard]] bool isSyntheticOrMetaEntry(const QJsonObject& entry);
/// Shown only in the transcript view, or a compaction summary.
[[nodiscard]] bool isTranscriptOnlyEntry(const QJsonObject& entry);
/// "tool_use_id" of every "tool_result" element.
[[nodiscard]] QSet<QString> toolResultIds(const QJsonArray& content);
/// Blank, or starting with one of the prefixes the agent injects (notifications, reminders, commands ...).
[[nodiscard]] bool isSystemPromptText(const QString& text);
/// The text the user typed: string content or the first real text element, untrimmed.
[[nodiscard]] std::optional<QString> claudePromptText(const QJsonObject& message);
[[nodiscard]] QStringList computerUseAccessApps(const QJsonObject& input);
/// The apps asked for (or "Application access"), then the reason on its own line.
[[nodiscard]] QString computerUseAccessSummary(const QJsonObject& input);
/// An assistant text entry that ended its turn although its stop reason was never written.
[[nodiscard]] bool endsTurnWithoutStopReason(const QJsonObject& entry, const QJsonObject& message, bool sawText,
                                             bool sawToolUse);
/// Input plus cache tokens of the last assistant entry in the last 100,000 bytes; 0 when unknown.
[[nodiscard]] qint64 lastAssistantContextTokens(const QString& path);

// ── Claude transcripts: message parser (cached per file date and size) ────────────────────

/// What the last 500,000 bytes of a Claude Code or Factory Droid transcript say. The date and
/// size are trusted only when a date is given and `readAttributes` is false.
[[nodiscard]] ParsedMessages parseClaudeMessages(const QString& path,
                                                 const std::optional<QDateTime>& knownModificationDate = std::nullopt,
                                                 qint64 knownFileSize = 0, bool readAttributes = true);

// ── Claude transcripts: tail probes ───────────────────────────────────────────────────────

/// The last real turn ended with the user interrupting the assistant (not a tool use).
[[nodiscard]] bool claudeTranscriptEndsInterrupted(const QString& path);
/// The last real entry is a user prompt the assistant has not answered yet.
[[nodiscard]] bool claudeTranscriptEndsWithUserPrompt(const QString& path);
/// The last 50,000 bytes show the assistant thinking.
[[nodiscard]] bool transcriptTailHasThinking(const QString& path);

// ── Claude sub-agents ─────────────────────────────────────────────────────────────────────

/// The sub-agents of a session started at or after `since` and active in the last 300 s, in
/// listing order. Empty for a session id that is not a safe path component.
[[nodiscard]] QList<SubAgentInfo> readClaudeSubAgents(const QString& projectDirectory, const QString& sessionId,
                                                      const std::optional<QDateTime>& since,
                                                      const std::shared_ptr<Clock>& clock = nullptr);

// ── Claude sessions: discovery and state ──────────────────────────────────────────────────

/// A top-level Claude transcript found by the cheap listing step.
struct ClaudeSessionCandidate {
    QString dir{};      ///< encoded project folder name
    QString fullDir{};  ///< its full path
    QString jsonl{};    ///< "<session id>.jsonl"
    QString path{};
    QDateTime modDate{};
    std::optional<QString> cwd{};
    QString projectPath{};
    QString projectName{};

    bool operator==(const ClaudeSessionCandidate&) const = default;
};

/// Top-level transcripts changed strictly after `since` (all when absent), observer sessions
/// left out, in listing order.
[[nodiscard]] QList<ClaudeSessionCandidate> collectClaudeSessionCandidates(const std::optional<QDateTime>& since);
/// The record of one candidate, its state decided without process probes but one.
[[nodiscard]] ConversationInfo buildClaudeConversation(const ClaudeSessionCandidate& candidate,
                                                       const std::shared_ptr<Clock>& clock = nullptr);
/// Sessions of memory plug-ins that watch other sessions; never shown.
[[nodiscard]] bool isObserverSession(const std::optional<QString>& cwd, const QString& transcriptPath);
/// The last 8192 bytes record a stop-hook summary or a turn duration.
[[nodiscard]] bool claudeTailHasStopConfirmation(const QString& path);
/// The first top-level string `key` in the first 262,144 bytes of a JSON Lines file.
[[nodiscard]] std::optional<QString> readJSONLHeadStringField(const QString& key, const QString& path);
/// The newest transcript named after the id or starting with it (sub-agents' included).
[[nodiscard]] std::optional<QString> findClaudeTranscriptPath(const QString& sessionId);

/// The Claude sessions changed strictly after `cutoff`, with the stale-working and
/// interrupted-tail decisions. Absent when the projects folder cannot be listed; empty when
/// Claude is switched off in the settings. `identities` lets a caller share project lookups
/// with its other readers of the same pass. With a `historyLimit`, only the records that
/// applySessionHistoryLimit of that limit could keep are built (every session is still decided
/// and logged).
[[nodiscard]] std::optional<QList<ConversationInfo>> readRecentClaudeConversations(
    const QDateTime& cutoff, const std::shared_ptr<Clock>& clock = nullptr, ProjectIdentityMemo* identities = nullptr,
    std::optional<int> historyLimit = std::nullopt);
/// The dates of the transcripts that pass would read, from its listing alone (which it then
/// answers from memory); empty when Claude is switched off.
[[nodiscard]] QList<QDateTime> recentClaudeTranscriptDates(const QDateTime& cutoff,
                                                           const std::shared_ptr<Clock>& clock = nullptr);

}  // namespace ConversationReader
