#pragma once

#include "transcripts/ConversationInfo.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace ConversationReader {

// ── Copilot CLI sessions (~/.copilot/session-state: <id>/events.jsonl or <id>.jsonl) ──────

/// ~/.copilot/session-state.
[[nodiscard]] QString copilotSessionStateDirectory();

/// What the head and the last 500,000 bytes of a Copilot CLI event log say.
struct CopilotParseResult {
    std::optional<QString> user{};
    std::optional<QString> assistant{};
    std::optional<QString> cwd{};  ///< from the first 4,096 bytes
    bool isDone = true;            ///< the last assistant reply asked for no tool
    std::optional<QDateTime> lastUserMessageTime{};
    qint64 inputTokens = 0;  ///< running maxima over the window, not sums
    qint64 outputTokens = 0;
    qint64 cachedInputTokens = 0;
    std::optional<QString> modelName{};
    bool lastHadToolUse = false;

    bool operator==(const CopilotParseResult&) const = default;
};

/// One record per log changed strictly after `cutoff` with a user or assistant text, in listing order.
[[nodiscard]] QList<ConversationInfo> readCopilotConversations(const QDateTime& cutoff,
                                                               const QDateTime& now = QDateTime::currentDateTimeUtc());
[[nodiscard]] CopilotParseResult parseCopilotEvents(const QString& path);
/// "text", string "content", the texts of a "content" array joined by a space, else "message"'s text.
[[nodiscard]] std::optional<QString> copilotEventText(const QJsonObject& event);
/// The display name of the log's working folder, else `fallback` (the session's entry name).
[[nodiscard]] QString copilotProjectName(const CopilotParseResult& result, const QString& fallback);

}  // namespace ConversationReader
