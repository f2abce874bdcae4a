#pragma once

#include <QString>

#include <optional>

namespace ConversationReader {

// ── Model context-window sizes ─────────────────────────────────────────────────────────────

/// A reported size when positive, else the size the model's name implies.
[[nodiscard]] qint64 contextWindowSize(const std::optional<QString>& modelName, qint64 reportedSize);
/// A size written in a lower-cased name ("-32k", "1.5m").
[[nodiscard]] std::optional<qint64> contextSizeFromModelName(const QString& lowerCasedName);
[[nodiscard]] bool isMillionTokenClaudeModel(const QString& lowerCasedName);

}  // namespace ConversationReader
