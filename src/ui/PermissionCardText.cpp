#include "ui/PermissionCardText.h"

#include "platform/TerminalText.h"
#include "session/PermissionOptions.h"

#include <QRegularExpression>
#include <QStringList>

namespace PermissionCardText {

namespace {

bool saysNo(const QString& label)
{
    return PermissionOptions::isDenialLabel(label);
}

}  // namespace

QString stripEscapes(const QString& text)
{
    return TerminalText::stripEscapesInOnePass(text, TerminalText::LoneEscape::dropWithNext);
}

QString clean(const QString& text)
{
    static const QRegularExpression blanks(QStringLiteral("[ \\t]+"));
    QString unified = stripEscapes(text);
    unified.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(u'\r', u'\n');
    QStringList lines = unified.split(u'\n');
    for (QString& line : lines)
        line = line.replace(blanks, QStringLiteral(" ")).trimmed();
    return lines.join(u'\n').trimmed();
}

QString optionTint(const QString& label)
{
    return saysNo(label) ? QStringLiteral("deny") : QStringLiteral("approve");
}

QString optionLabel(const QString& label, bool codexMultiPrompt, bool submitting)
{
    const QString shown = codexMultiPrompt && saysNo(label) ? QStringLiteral("No (all)") : label;
    if (!submitting)
        return shown;
    return saysNo(shown) ? QStringLiteral("Denying") : QStringLiteral("Approving");
}

}  // namespace PermissionCardText
