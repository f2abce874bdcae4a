#pragma once

#include <QString>
#include <QStringList>

#include <optional>

class CommandRunner;

/// Small rules every file of the terminal input injector shares.
namespace TerminalInjectorSupport {

/// Writes "[TerminalInjector] " and the message.
void log(const QString& message);

/// The tty as a device path: "/dev/" in front unless it is there.
[[nodiscard]] QString normalizedTTY(const QString& tty);
/// The tty with every "/dev/" removed, as terminal tools print it ("pts/3").
[[nodiscard]] QString shortTTYName(const QString& tty);

/// The text without surrounding white space; an absent text reads as empty.
[[nodiscard]] QString trimmedText(const std::optional<QString>& text);

/// The text, or `absent` ("nil" as log lines print it) when there is none.
[[nodiscard]] QString orNil(const std::optional<QString>& text, const char* absent = "nil");

[[nodiscard]] int utf8Length(const QString& text);

/// The text cut into user-perceived characters (grapheme clusters).
[[nodiscard]] QStringList characters(const QString& text);

/// "1" or "0", as the delivery log lines print flags.
[[nodiscard]] QString flag(bool value);

/// osascript with the script and its arguments; its output when it exits with status 0.
[[nodiscard]] std::optional<QString> runAppleScript(CommandRunner& commands, const QString& script,
                                                    const QStringList& arguments);

}  // namespace TerminalInjectorSupport
