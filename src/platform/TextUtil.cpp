#include "platform/TextUtil.h"

#include <QStringDecoder>

#include <QTextBoundaryFinder>

#include <cstring>

namespace TextUtil {
namespace {

bool isRegionalIndicator(char32_t c)
{
    return c >= 0x1F1E6 && c <= 0x1F1FF;
}

// Regional indicators are astral: two UTF-16 units each.
char32_t codePointAt(const QString& text, qsizetype position)
{
    if (position + 1 < text.size() && text.at(position).isHighSurrogate() && text.at(position + 1).isLowSurrogate())
        return QChar::surrogateToUcs4(text.at(position), text.at(position + 1));
    return text.at(position).unicode();
}

// Qt's grapheme rules break between the two regional indicators of a flag; a break between
// two of them is real only after an even number of them.
bool splitsFlag(const QString& text, qsizetype position)
{
    if (position < 2 || position + 1 >= text.size() || !isRegionalIndicator(codePointAt(text, position)))
        return false;
    qsizetype before = 0;
    for (qsizetype p = position - 2; p >= 0 && isRegionalIndicator(codePointAt(text, p)); p -= 2)
        ++before;
    return before % 2 == 1;
}

qsizetype nextBoundary(QTextBoundaryFinder& finder, const QString& text)
{
    qsizetype position = finder.toNextBoundary();
    while (position > 0 && splitsFlag(text, position))
        position = finder.toNextBoundary();
    return position;
}

qsizetype previousBoundary(QTextBoundaryFinder& finder, const QString& text)
{
    qsizetype position = finder.toPreviousBoundary();
    while (position > 0 && splitsFlag(text, position))
        position = finder.toPreviousBoundary();
    return position;
}

}  // namespace

qsizetype characterCount(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (nextBoundary(finder, text) > 0)
        ++count;
    return count;
}

namespace {

// Where the first `count` characters of `text` end; -1 when it has fewer.
qsizetype endOfCharacters(const QString& text, qsizetype count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (qsizetype taken = 0; taken < count; ++taken) {
        const qsizetype next = nextBoundary(finder, text);
        if (next < 0)
            return -1;
        end = next;
    }
    return end;
}

// Below the combining marks (U+0300), text breaks between every two units but CR LF: Latin
// letters with their accents precomposed, punctuation and controls. A cut whose units up to and
// including the first one left out are all such, without a CR, needs no finder: the unit after
// the cut cannot join the last one kept.
bool breaksEverywhereThrough(const QString& text, qsizetype index)
{
    // Eight units at a time: every reply and prompt a pass keeps is cut here.
    using Units = quint16 __attribute__((vector_size(16)));
    constexpr qsizetype kUnits = sizeof(Units) / sizeof(quint16);
    qsizetype i = 0;
    for (; i + kUnits <= index + 1; i += kUnits) {
        Units units;
        std::memcpy(&units, text.constData() + i, sizeof units);
        // Lanes are compared with numbers, not char16_t: clang 14 crashes on those.
        const Units joining = (units >= 0x300) | (units == '\r');
        quint64 lanes[2];
        std::memcpy(lanes, &joining, sizeof lanes);
        if (lanes[0] | lanes[1])
            return false;
    }
    for (; i <= index; ++i) {
        const char16_t unit = text.at(i).unicode();
        if (unit >= 0x300 || unit == u'\r')
            return false;
    }
    return true;
}

}  // namespace

QStringView firstCharactersOf(const QString& text, qsizetype count)
{
    if (count <= 0)
        return {};
    // Every character is at least one UTF-16 unit, so a short text cannot exceed the count.
    if (text.size() <= count)
        return text;
    const QStringView whole(text);
    if (breaksEverywhereThrough(text, count))
        return whole.first(count);
    // The finder analyses all it is given, and a long prompt is cut to a few hundred characters:
    // a window somewhat longer than needed decides every break a little before its own end.
    const QString window = text.left(count * 2 + 64);
    if (window.size() < text.size()) {
        const qsizetype end = endOfCharacters(window, count);
        if (end >= 0 && end + 2 < window.size())
            return whole.first(end);
    }
    const qsizetype end = endOfCharacters(text, count);
    return end < 0 ? whole : whole.first(end);
}

QString firstCharacters(const QString& text, qsizetype count)
{
    if (count <= 0)
        return {};
    const QStringView first = firstCharactersOf(text, count);
    return first.size() == text.size() ? text : first.toString();
}

QString lastCharacters(const QString& text, qsizetype count)
{
    if (count <= 0)
        return {};
    if (text.size() <= count)
        return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    qsizetype start = text.size();
    for (qsizetype taken = 0; taken < count; ++taken) {
        const qsizetype previous = previousBoundary(finder, text);
        if (previous < 0)
            return text;
        start = previous;
    }
    return text.mid(start);
}

QString decodeLenient(const QByteArray& utf8)
{
    return QString::fromUtf8(utf8);
}

std::optional<QString> decodeStrict(const QByteArray& utf8)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(utf8);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

}  // namespace TextUtil
