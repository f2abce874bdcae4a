#pragma once

#include <QString>
#include <QStringList>

#include <optional>

/// The keys that every input route types as keys rather than as text, and how a text is cut
/// into them.
namespace TerminalKeys {

/// A key that is not typed as text.
enum class ControlKey { newline, returnKey, escape, controlU, controlA, controlK };

struct SplitText {
    QString literal;
    std::optional<ControlKey> key;
    bool operator==(const SplitText&) const = default;
};

/// The text without its one trailing control key, and that key; a text that is one key whole
/// has no literal.
[[nodiscard]] SplitText splitTrailingControlKey(const QString& text);
/// One chunk per character, a cursor-key sequence (ESC "[" A-D) being one chunk.
[[nodiscard]] QStringList keyChunks(const QString& text);

}  // namespace TerminalKeys
