#pragma once

#include <QString>

#include <optional>

namespace ConversationReader {

// ── Display text ───────────────────────────────────────────────────────────────────────────

/// One trimmed line without tags, image placeholders, bold markers or line breaks; absent when
/// nothing visible is left. Never shortens: callers cut with TextUtil::firstCharacters.
[[nodiscard]] std::optional<QString> cleanText(const std::optional<QString>& text);

}  // namespace ConversationReader
