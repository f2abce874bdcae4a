#pragma once

#include <QString>

/// Text captured from a terminal screen.
namespace TerminalText {

/// The text without control sequences (colours, cursor moves), operating-system commands
/// (titles, hyperlinks; ended by BEL or ESC \) and other two-character escapes.
[[nodiscard]] QString stripEscapeSequences(const QString& text);

/// What the one-pass stripper does with an ESC before a character that starts no sequence.
enum class LoneEscape { dropWithNext, dropAlone };
/// One pass dropping control sequences and operating-system commands, where an unfinished one
/// takes the rest of the text with it; then colour codes that lost their escape ("[0m").
[[nodiscard]] QString stripEscapesInOnePass(const QString& text, LoneEscape lone);

}  // namespace TerminalText
