#pragma once

#include "transcripts/ConversationInfo.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace ConversationReader {

// ── Gemini CLI sessions (~/.gemini/tmp/<project>/chats/*.json) ───────────────────────────

/// ~/.gemini/tmp.
[[nodiscard]] QString geminiTmpDirectory();
/// One record per chat document changed strictly after `cutoff` that has a user or assistant
/// text, in listing order.
[[nodiscard]] QList<ConversationInfo> readGeminiConversations(const QDateTime& cutoff,
                                                              const QDateTime& now = QDateTime::currentDateTimeUtc());
/// Display name of a project folder under the Gemini temporary folder ("Gemini" for an empty name).
[[nodiscard]] QString geminiProjectName(const QString& folderName);

struct GeminiLastMessages {
    std::optional<QString> user{};
    std::optional<QString> assistant{};  ///< "Cancelled" when the chat ends in a cancellation

    bool operator==(const GeminiLastMessages&) const = default;
};

/// The last user and assistant texts of one chat document; none for both when unreadable.
[[nodiscard]] GeminiLastMessages readGeminiLastMessages(const QString& path);

}  // namespace ConversationReader
