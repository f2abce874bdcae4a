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

}  // namespace TerminalText
