#pragma once

#include "transcripts/ConversationTurn.h"

#include <QByteArrayView>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace ConversationReader {

// ── Codex turns: tool summaries ───────────────────────────────────────────────────────────

/// A Codex tool call as a turn shows it: a one-line label and, when worth showing, a small input.
struct CodexToolInputSummary {
    QString label{};
    std::optional<QJsonObject> input{};  ///< string values only; absent when there is nothing to show

    bool operator==(const CodexToolInputSummary&) const = default;
};

/// "exec_command" and "write_stdin" → "Bash", "view_image" → "ViewImage", "apply_patch" → "Edit",
/// "request_user_input" → "AskUserQuestion"; any other name unchanged.
[[nodiscard]] QString codexToolDisplayName(const QString& rawName);
/// An object as it is, a string holding a JSON object decoded; empty for anything else.
[[nodiscard]] QJsonObject parseToolArguments(const QJsonValue& value);
/// A "write_stdin" call that types nothing only polls the running command.
[[nodiscard]] bool isEmptyStdinPoll(const QJsonObject& arguments);
/// The free "input" of a custom tool call as arguments (a patch stays text under "patch").
[[nodiscard]] QJsonObject customToolInputDictionary(const QString& rawName, const QJsonValue& input);
/// The first file named by an "Update", "Add" or "Delete" header of a patch.
[[nodiscard]] std::optional<QString> firstPatchFilePath(const QString& patch);
[[nodiscard]] CodexToolInputSummary summarizeCodexToolInput(const QString& displayName, const QJsonObject& arguments);
/// Strings as they are, objects and lists as compact JSON, numbers as written; absent for null.
[[nodiscard]] std::optional<QString> stringifyToolValue(const QJsonValue& value);
/// The "tool_result" block of a "function_call_output" payload; absent when it carries no text.
[[nodiscard]] std::optional<QJsonObject> toolResultBlock(const QJsonObject& payload, const QString& toolName,
                                                         const QString& callId);
/// Position of the first (last) "tool_use" block with this "call_id".
[[nodiscard]] std::optional<qsizetype> toolUseIndex(const QList<QJsonObject>& blocks, const QString& callId);
[[nodiscard]] std::optional<qsizetype> lastToolUseIndex(const QList<QJsonObject>& blocks, const QString& callId);

// ── Codex turns: cutting a rollout text into user turns ──────────────────────────────────

struct CodexTurnsResult {
    QList<ConversationTurnData> turns{};  ///< oldest first, numbered from 1 in the text
    bool cutAtStart = false;  ///< the text held activity of a turn whose prompt it does not contain

    bool operator==(const CodexTurnsResult&) const = default;
};

/// The last `maxTurns` user turns of rollout lines (UTF-8, split at line feeds).
[[nodiscard]] CodexTurnsResult buildCodexTurns(QByteArrayView utf8Lines, int maxTurns);
/// A record's "timestamp": an internet date-time with or without fractional seconds.
[[nodiscard]] std::optional<QDateTime> parseCodexTimestamp(const std::optional<QString>& text);

// ── Codex turns: matching and merging two descriptions of one turn ───────────────────────

/// Same turn id; without ids, the same number and the same (or a contained) prompt.
[[nodiscard]] bool isSameTurn(const ConversationTurnData& a, const ConversationTurnData& b);
/// A freshly parsed window turn describes this already known turn.
[[nodiscard]] bool windowTurnMatchesSeed(const ConversationTurnData& windowTurn, const ConversationTurnData& seedTurn);
[[nodiscard]] ConversationTurnData mergeTurnPair(const ConversationTurnData& primary, const ConversationTurnData& other);
/// The primary turns, each merged with its first counterpart in `other`; de-duplicated by number.
[[nodiscard]] QList<ConversationTurnData> mergeCodexTurnLists(const QList<ConversationTurnData>& primary,
                                                              const QList<ConversationTurnData>& other);
/// One turn per number, in order of first appearance: the same turn merged, else the richer one.
[[nodiscard]] QList<ConversationTurnData> dedupeTurnsByNumber(const QList<ConversationTurnData>& turns);
/// Every number raised by `offset`; unchanged for an offset below 1.
[[nodiscard]] QList<ConversationTurnData> offsetTurnNumbers(QList<ConversationTurnData> turns, qint64 offset);
[[nodiscard]] std::optional<QString> mergeAssistantPreview(const std::optional<QString>& primary,
                                                           const std::optional<QString>& other);
/// `other` then `primary`, each string once.
[[nodiscard]] QStringList mergeUniqueStrings(const QStringList& primary, const QStringList& other);
/// Two prompt texts are one prompt: equal once white space is normalised, or one (of at least 12
/// characters) inside the other.
[[nodiscard]] bool promptTextsMatch(const QString& a, const QString& b);
/// Every white space character a blank, then trimmed.
[[nodiscard]] QString normalizePromptWhitespace(const QString& text);
/// Identity of a block: its "type", "name", "call_id", "source" and "text".
[[nodiscard]] QString turnBlockKey(const QJsonObject& block);
/// How much a description of a turn holds; finished turns count more.
[[nodiscard]] qint64 turnRichnessScore(const ConversationTurnData& turn);

// ── Codex turns: the recent turns of a large rollout, without compacted records ──────────

struct CodexRecentTurnsStart {
    quint64 offset = 0;     ///< where the oldest kept turn begins
    qint64 turnsBefore = 0;  ///< user turns before it

    bool operator==(const CodexRecentTurnsStart&) const = default;
};

/// Streams the file for where its last `turns` user turns begin (a turn owns the task start
/// before it). Absent for an empty or unreadable file, or one without user turns.
[[nodiscard]] std::optional<CodexRecentTurnsStart> findCodexRecentTurnsStart(const QString& path, quint64 size,
                                                                             int turns);
/// The file from `offset` on without its "compacted" records; absent when nothing is left.
[[nodiscard]] std::optional<QString> readCodexRolloutSkippingCompacted(const QString& path, quint64 offset);
[[nodiscard]] bool isCodexTaskStartedLine(QByteArrayView line);
[[nodiscard]] bool isCodexUserTurnLine(QByteArrayView line);
[[nodiscard]] bool isCodexCompactedLine(QByteArrayView line);

// ── Codex turns: the turn list of a session (tail windows, seed, cache) ──────────────────

/// The latest turns of the rollout at `path`, oldest first, at most `maxTurns`, numbered in
/// line with `seed` (the turns the caller already holds, most recent first). `fullScan` lets
/// it stream the whole file when the tail cannot settle the numbering. Empty when unreadable.
[[nodiscard]] QList<ConversationTurnData> parseCodexTurns(const QString& path, int maxTurns, bool fullScan,
                                                          const std::optional<QList<ConversationTurnData>>& seed);

}  // namespace ConversationReader
