#include "ui/PermissionCardText.h"

#include "session/PermissionOptions.h"

#include <QRegularExpression>
#include <QStringList>

namespace PermissionCardText {

namespace {

constexpr char16_t escape = 0x1b;
constexpr char16_t bell = 0x07;

/// Index just past a control sequence ("ESC [" ... final byte) starting at `from`; -1 when unfinished.
qsizetype endOfControlSequence(const QString& text, qsizetype from)
{
    for (qsizetype i = from; i < text.size(); ++i)
        if (text[i].unicode() >= 0x40 && text[i].unicode() <= 0x7e)
            return i + 1;
    return -1;
}

/// Index just past an operating-system command ("ESC ]" ... BEL or ESC \); -1 when unfinished.
qsizetype endOfOsCommand(const QString& text, qsizetype from)
{
    for (qsizetype i = from; i < text.size(); ++i) {
        if (text[i] == bell)
            return i + 1;
        if (text[i] == escape && i + 1 < text.size() && text[i + 1] == u'\\')
            return i + 2;
    }
    return -1;
}

bool saysNo(const QString& label)
{
    return PermissionOptions::isDenialLabel(label);
}

}  // namespace

QString stripEscapes(const QString& text)
{
    static const QRegularExpression orphanColour(QStringLiteral("\\[(?:\\d{1,3})(?:;\\d{1,3})*m"));
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size();) {
        if (text[i] != escape) {
            out += text[i++];
            continue;
        }
        if (i + 1 >= text.size())
            break;
        const QChar kind = text[i + 1];
        const qsizetype next = kind == u'['   ? endOfControlSequence(text, i + 2)
                               : kind == u']' ? endOfOsCommand(text, i + 2)
                                              : i + 2;
        if (next < 0)
            break;
        i = next;
    }
    return out.remove(orphanColour);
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
