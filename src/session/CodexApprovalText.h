#pragma once

#include <QString>

// Whether two texts of a Codex approval request (its screen prompt, its rollout record, a pending
// card) name the same command, so one request makes one card. Pure functions: safe on any thread.

/// The text without escape sequences (an unfinished one takes the rest of the text with it),
/// colour codes that lost their escape, and backspaces. An escape before any other character
/// goes alone.
[[nodiscard]] QString stripApprovalTextEscapes(const QString& text);
/// The command an approval text shows: its last "$ " line, else its last backquoted line with a
/// blank; empty without either.
[[nodiscard]] QString extractBashCommand(const QString& text);
/// The text with case, quotes, backquotes, all white space and bracketed line-count markers
/// ("[… 12 lines]") gone.
[[nodiscard]] QString normalizedBashPermissionText(const QString& text);
/// The same command: equal normal forms. One beginning with the other is a different command.
[[nodiscard]] bool bashCommandsMatch(const QString& a, const QString& b);
/// Two approval texts ask about the same command: by their commands, else by their whole
/// normal forms, which may also differ by one leading character (12 or more long), be a prefix
/// (20 or more) or agree in their first 240 characters (100 or more long).
[[nodiscard]] bool bashPermissionTextsMatch(const QString& a, const QString& b);
