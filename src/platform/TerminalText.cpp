#include "platform/TerminalText.h"

#include <QRegularExpression>

namespace TerminalText {

QString stripEscapeSequences(const QString& text)
{
    static const QRegularExpression controlSequence(QStringLiteral("\\x{1B}\\[[0-?]*[ -/]*[@-~]"));
    // Lazy, so that a command ends at its own terminator: a greedy body would run on to the
    // last "ESC \" of the screen and take the visible text between two hyperlinks with it.
    static const QRegularExpression osCommand(QStringLiteral("\\x{1B}\\][^\\x{07}]*?(\\x{07}|\\x{1B}\\\\)"));
    static const QRegularExpression twoCharacterEscape(QStringLiteral("\\x{1B}[@-_]"));

    if (!text.contains(QChar(0x1B)))
        return text;
    QString result = text;
    result.remove(controlSequence);
    result.remove(osCommand);
    result.remove(twoCharacterEscape);
    return result;
}

namespace {

constexpr QChar kEscape(0x1B);
constexpr QChar kBell(0x07);

/// Index just past the control sequence whose body starts at `from`; -1 when unfinished.
qsizetype endOfControlSequence(const QString& text, qsizetype from)
{
    for (qsizetype i = from; i < text.size(); ++i)
        if (text[i].unicode() >= 0x40 && text[i].unicode() <= 0x7e)
            return i + 1;
    return -1;
}

/// Index just past the operating-system command whose body starts at `from`; -1 when unfinished.
qsizetype endOfOsCommand(const QString& text, qsizetype from)
{
    for (qsizetype i = from; i < text.size(); ++i) {
        if (text[i] == kBell)
            return i + 1;
        if (text[i] == kEscape && i + 1 < text.size() && text[i + 1] == u'\\')
            return i + 2;
    }
    return -1;
}

}  // namespace

QString stripEscapesInOnePass(const QString& text, LoneEscape lone)
{
    static const QRegularExpression orphanColour(QStringLiteral("\\[(?:\\d{1,3})(?:;\\d{1,3})*m"));
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size();) {
        if (text[i] != kEscape) {
            out += text[i++];
            continue;
        }
        if (i + 1 >= text.size())
            break;
        const QChar kind = text[i + 1];
        qsizetype next = lone == LoneEscape::dropAlone ? i + 1 : i + 2;
        if (kind == u'[')
            next = endOfControlSequence(text, i + 2);
        else if (kind == u']')
            next = endOfOsCommand(text, i + 2);
        if (next < 0)
            break;
        i = next;
    }
    return out.remove(orphanColour);
}

}  // namespace TerminalText
