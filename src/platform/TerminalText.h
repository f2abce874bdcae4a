#pragma once

#include <QString>

/// Text captured from a terminal screen.
namespace TerminalText {

/// The text without control sequences (colours, cursor moves), operating-system commands
/// (titles, hyperlinks; ended by BEL or ESC \) and other two-character escapes.
[[nodiscard]] QString stripEscapeSequences(const QString& text);

}  // namespace TerminalText
