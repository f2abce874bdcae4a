#pragma once

#include <QDateTime>
#include <QStringList>

namespace ConversationReader {

/// Tokens spent in one window: Claude's last five hours, Claude's local day or Codex's local day.
struct UsageStats {
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;
    qint64 cacheReadTokens = 0;
    qint64 cacheWriteTokens = 0;  ///< always 0 for Codex
    qint64 messageCount = 0;      ///< replies (Claude) or token-count events (Codex) counted
    qint64 oldestMessageAge = 0;  ///< seconds from the oldest counted entry to the reference time
    qint64 resetInSeconds = 0;    ///< until the window resets (five hours, or local midnight)
    QStringList activeModels;     ///< ascending

    bool operator==(const UsageStats&) const = default;
};

// Each reply is counted once: the agent writes one reply as several lines that repeat its
// message id, request id and usage. Files are read once and then only what was appended to
// them; the read state is process-wide and cleared by resetCachesForTesting().

/// Claude Code's tokens of the five hours before `now`, from ~/.claude/projects.
[[nodiscard]] UsageStats claudeUsageStats(const QDateTime& now = QDateTime::currentDateTimeUtc());
/// Claude Code's tokens of the local calendar day that contains `date`.
[[nodiscard]] UsageStats claudeDailyUsageStats(const QDateTime& date);
/// The Codex CLI's tokens of the local calendar day that contains `date`, from ~/.codex/sessions;
/// the result for a day is reused for 300 s after the reference time that computed it.
[[nodiscard]] UsageStats codexUsageStats(const QDateTime& date);

}  // namespace ConversationReader
