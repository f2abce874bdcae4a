#pragma once

#include <QLatin1StringView>
#include <QString>
#include <QStringView>

#include <optional>

namespace ConversationReader {

// ── Display text ───────────────────────────────────────────────────────────────────────────

/// One trimmed line without tags, image placeholders, bold markers or line breaks; absent when
/// nothing visible is left. Never shortens: callers cut with TextUtil::firstCharacters.
[[nodiscard]] std::optional<QString> cleanText(const std::optional<QString>& text);
/// As above; a text handed over whole is cleaned in place, without a copy.
[[nodiscard]] std::optional<QString> cleanText(QString text);

/// Whether `part` occurs in `text`: QString::contains walks a short needle through a long text
/// a character at a time, where this jumps between the occurrences of one of its rarer
/// characters with a vector search. Prompts and replies are asked for several such parts.
[[nodiscard]] bool containsText(QStringView text, QLatin1StringView part);

}  // namespace ConversationReader
