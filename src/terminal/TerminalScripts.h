#pragma once

#include <QString>

/// The Apple Event scripts sent to terminal applications that are driven by script: select a
/// tab, type into a session, read a tab's contents. Each script reads its arguments from argv.
namespace TerminalScripts {

/// Selects the Terminal tab of tty argv[1] and brings it to the front: "OK" or "NO_MATCH".
[[nodiscard]] const QString& terminalSelectTab();
/// Writes argv[2] into the iTerm2 session of tty argv[1], no newline added: "OK" or "NO_MATCH".
[[nodiscard]] const QString& iTermWrite();
/// Contents of the Terminal tab, or the iTerm2 session, of tty argv[1]; "" when none has it.
[[nodiscard]] const QString& terminalContents();
[[nodiscard]] const QString& iTermContents();

/// Ghostty input into one terminal, found by id (argv: id, text, key name, action), by working
/// directory (argv: directory, text, key name, action), or the focused one (argv: text, key
/// name, action): "OK", or "MATCHES " and the count when not exactly one terminal matched.
[[nodiscard]] const QString& ghosttyInputById();
[[nodiscard]] const QString& ghosttyInputByDirectory();
[[nodiscard]] const QString& ghosttyInputFocused();
/// Ghostty's terminal ids, one a line.
[[nodiscard]] const QString& ghosttyTerminalIds();

/// Brings Superset to the front and presses one key there through System Events.
[[nodiscard]] QString supersetFocusedKey(const QString& keyClause);

}  // namespace TerminalScripts
