#pragma once

#include <QString>
#include <QStringList>

/// Small rules every file of the terminal input injector shares.
namespace TerminalInjectorSupport {

/// Writes "[TerminalInjector] " and the message.
void log(const QString& message);

/// The tty as a device path: "/dev/" in front unless it is there.
[[nodiscard]] QString normalizedTTY(const QString& tty);
/// The tty with every "/dev/" removed, as terminal tools print it ("pts/3").
[[nodiscard]] QString shortTTYName(const QString& tty);

[[nodiscard]] int utf8Length(const QString& text);

/// The text cut into user-perceived characters (grapheme clusters).
[[nodiscard]] QStringList characters(const QString& text);

/// "1" or "0", as the delivery log lines print flags.
[[nodiscard]] QString flag(bool value);

}  // namespace TerminalInjectorSupport
