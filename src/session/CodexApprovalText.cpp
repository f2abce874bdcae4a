#include "session/CodexApprovalText.h"

#include "platform/TerminalText.h"
#include "platform/TextUtil.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

constexpr QChar kBackspace(0x08);

constexpr qsizetype kLeadingCharacterMinimum = 12;
constexpr qsizetype kTextPrefixMinimum = 20;
constexpr qsizetype kTextHeadFrom = 100;
constexpr qsizetype kTextHeadCap = 240;

// Screens wrap and abbreviate a long approval text, so a long shared start or a long prefix is
// enough for two whole texts; commands alone never match this loosely.
bool normalTextsMatch(const QString& x, const QString& y)
{
    const qsizetype xLength = TextUtil::characterCount(x);
    const qsizetype yLength = TextUtil::characterCount(y);
    if ((x.startsWith(y) || y.startsWith(x)) && std::min(xLength, yLength) >= kTextPrefixMinimum)
        return true;
    const qsizetype shorter = std::min(xLength, yLength);
    if (shorter < kTextHeadFrom)
        return false;
    const qsizetype head = std::min(shorter, kTextHeadCap);
    return TextUtil::firstCharacters(x, head) == TextUtil::firstCharacters(y, head);
}

QString withoutFirstCharacter(const QString& text)
{
    return text.mid(TextUtil::firstCharacters(text, 1).size());
}

}  // namespace

QString stripApprovalTextEscapes(const QString& text)
{
    return TerminalText::stripEscapesInOnePass(text, TerminalText::LoneEscape::dropAlone).remove(kBackspace);
}

QString extractBashCommand(const QString& text)
{
    QString unified = stripApprovalTextEscapes(text);
    unified.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(u'\r', u'\n');
    QStringList lines = unified.split(u'\n');
    for (QString& line : lines)
        line = line.trimmed();
    for (auto line = lines.crbegin(); line != lines.crend(); ++line)
        if (line->startsWith(QLatin1String("$ ")))
            return line->mid(2);
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        if (!line->startsWith(u'`') || !line->contains(u' '))
            continue;
        qsizetype begin = 0;
        qsizetype end = line->size();
        const auto isEdge = [](QChar c) { return c == u'`' || c == u' '; };
        while (begin < end && isEdge(line->at(begin)))
            ++begin;
        while (end > begin && isEdge(line->at(end - 1)))
            --end;
        return line->mid(begin, end - begin);
    }
    return {};
}

QString normalizedBashPermissionText(const QString& text)
{
    static const QRegularExpression lineCountMarker(QStringLiteral("\\[[^\\]]*\\blines?\\]"));
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    QString normal = stripApprovalTextEscapes(text).toLower();
    normal.remove(lineCountMarker);
    normal.remove(u'\'').remove(u'"').remove(u'`');
    normal.remove(whiteSpace);
    return normal.trimmed();
}

bool bashCommandsMatch(const QString& a, const QString& b)
{
    // A command that merely begins with another is a different request ("rm -rf build" and
    // "rm -rf build/../.."), so only the cosmetic differences of the normal form are forgiven.
    const QString x = normalizedBashPermissionText(a);
    return !x.isEmpty() && x == normalizedBashPermissionText(b);
}

bool bashPermissionTextsMatch(const QString& a, const QString& b)
{
    if (bashCommandsMatch(extractBashCommand(a), extractBashCommand(b)))
        return true;
    const QString x = normalizedBashPermissionText(a);
    const QString y = normalizedBashPermissionText(b);
    if (x.isEmpty() || y.isEmpty())
        return false;
    if (x == y)
        return true;
    // A screen capture may start one character early, on the frame or a cursor glyph.
    const bool longEnough = std::max(TextUtil::characterCount(x), TextUtil::characterCount(y)) >=
                            kLeadingCharacterMinimum;
    if (longEnough && (x == withoutFirstCharacter(y) || y == withoutFirstCharacter(x)))
        return true;
    return normalTextsMatch(x, y);
}
