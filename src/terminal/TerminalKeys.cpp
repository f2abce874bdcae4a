/*
 * Separates the keys in a text from its literal characters. One function takes a single control
 * key off the end, the other cuts the whole text into chunks for typing one after another. Neither
 * keeps state or types anything itself.
 */
#include "terminal/TerminalKeys.h"

#include "terminal/TerminalInjectorSupport.h"

#include "platform/TextUtil.h"

#include <utility>

namespace TerminalKeys {

namespace {

std::optional<ControlKey> controlKeyOf(const QString& character)
{
    static const std::pair<QLatin1String, ControlKey> keys[] = {
        {QLatin1String("\x1b"), ControlKey::escape},   {QLatin1String("\x15"), ControlKey::controlU},
        {QLatin1String("\x01"), ControlKey::controlA}, {QLatin1String("\x0b"), ControlKey::controlK},
        {QLatin1String("\n"), ControlKey::newline},    {QLatin1String("\r"), ControlKey::returnKey}};
    for (const auto& [text, key] : keys)
        if (character == text)
            return key;
    return std::nullopt;
}

bool isCursorKeySequence(const QStringList& chars, qsizetype i)
{
    // The bounds test comes before the reads at i + 1 and i + 2, so an ESC near the end of the
    // text is simply no sequence and becomes a chunk of its own.
    static const QStringList finals{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C"), QStringLiteral("D")};
    return chars[i] == QLatin1String("\x1b") && i + 2 < chars.size() && chars[i + 1] == QLatin1String("[")
           && finals.contains(chars[i + 2]);
}

}  // namespace

SplitText splitTrailingControlKey(const QString& text)
{
    // Only this test finds escape and the control letters, and only when they are the entire text.
    // At the end of a longer text just newline and return are split off, so "abc\x15" stays
    // literal.
    if (const auto whole = controlKeyOf(text))
        return {QString(), whole};
    // A text ending in "\r\n" ends in one character that is neither, so it keeps both.
    const QString last = TextUtil::lastCharacters(text, 1);
    // Removes one key and no more: "ls\r" gives "ls" and returnKey, while "a\n\n" gives "a\n" and
    // newline.
    if (last == QLatin1String("\n") || last == QLatin1String("\r"))
        return {text.chopped(1), controlKeyOf(last)};
    return {text, std::nullopt};
}

QStringList keyChunks(const QString& text)
{
    const QStringList chars = TerminalInjectorSupport::characters(text);
    QStringList chunks;
    // For "x" followed by ESC "[" "A", i goes from 0 to 1 to 4 and two chunks come out, the second
    // holding the whole arrow key.
    for (qsizetype i = 0; i < chars.size();) {
        if (isCursorKeySequence(chars, i)) {
            chunks.append(chars[i] + chars[i + 1] + chars[i + 2]);
            i += 3;
        } else {
            chunks.append(chars[i]);
            ++i;
        }
    }
    return chunks;
}

}  // namespace TerminalKeys
