#include "transcripts/TextCleaner.h"

#include "transcripts/ByteBlocks.h"

#include <QRegularExpression>

#include <bit>
#include <cstring>

namespace ConversationReader {

namespace {

// Whether the character at `at` makes `\s+` (with Unicode properties) find more than a single
// blank, which it replaces by itself.
bool foldsAt(QStringView text, qsizetype at)
{
    const QChar c = text[at];
    if (c == u' ')
        return at + 1 < text.size() && text[at + 1] == u' ';
    return c.isSpace() || c == QChar(0x180E);
}

// What a text holds that a clean acts on.
struct Marks {
    bool markup = false;  ///< a tag's "<", an image placeholder or a bold marker
    bool fold = false;    ///< whitespace `\s+` finds more of than a single blank
};

bool isMarkupAt(QStringView text, qsizetype at)
{
    const QChar c = text[at];
    if (c == u'<')
        return true;
    if (c == u'*')
        return at + 1 < text.size() && text[at + 1] == u'*';
    return c == u'[' && text.sliced(at).startsWith(QLatin1StringView("[Image"));
}

// The marks in one pass, which ends once no later character can change them; markup is looked
// for only with `markupToo`. Most texts are plain prose of single blanks, which a clean leaves as
// it is.
Marks marksOf(QStringView text, bool markupToo)
{
    Marks marks;
    // Whether the pass goes on after the character at `at`.
    const auto look = [&](qsizetype at) {
        if (markupToo && isMarkupAt(text, at)) {
            marks.markup = true;
            return false;
        }
        marks.fold = marks.fold || foldsAt(text, at);
        return markupToo || !marks.fold;
    };
    // Eight characters at a time: only control characters, "<", "[", "*", a blank before a blank
    // and the few characters beyond ASCII that may be spaces are looked at one by one.
    using Units = quint16 __attribute__((vector_size(16)));
    constexpr qsizetype kUnits = sizeof(Units) / sizeof(quint16);
    qsizetype at = 0;
    for (; at + kUnits < text.size(); at += kUnits) {
        Units units;
        Units next;
        std::memcpy(&units, text.utf16() + at, sizeof units);
        std::memcpy(&next, text.utf16() + at + 1, sizeof next);
        // Lanes are compared with numbers, not char16_t: clang 14 crashes on those.
        const Units maybe = (units < 0x20) | (units == 0x85) | (units == 0xA0) | (units >= 0x1680)
            | ((units == 0x20) & (next == 0x20)) | (units == '<') | (units == '[') | ((units == '*') & (next == '*'));
        // Two bits per character.
        const quint32 lanes = detail::laneBits(detail::Block(maybe)) & 0x5555u;
        for (quint32 bits = lanes; bits; bits &= bits - 1)
            if (!look(at + std::countr_zero(bits) / 2))
                return marks;
    }
    for (; at < text.size(); ++at)
        if (!look(at))
            return marks;
    return marks;
}

// The first character of `part` that is not a lower-case letter or a blank, which fill prose.
qsizetype anchorOf(QLatin1StringView part)
{
    for (qsizetype i = 0; i < part.size(); ++i) {
        const char c = part.at(i).toLatin1();
        if (c != ' ' && (c < 'a' || c > 'z'))
            return i;
    }
    return 0;
}

}  // namespace

bool containsText(QStringView text, QLatin1StringView part)
{
    if (part.isEmpty())
        return true;
    const qsizetype anchor = anchorOf(part);
    const QChar anchorChar(part.at(anchor));
    const qsizetype lastStart = text.size() - part.size();
    for (qsizetype at = text.indexOf(anchorChar, anchor); at >= 0; at = text.indexOf(anchorChar, at + 1)) {
        const qsizetype start = at - anchor;
        if (start > lastStart)
            return false;
        if (text.sliced(start, part.size()) == part)
            return true;
    }
    return false;
}

std::optional<QString> cleanText(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    return cleanText(*text);
}

std::optional<QString> cleanText(QString text)
{
    // Compiled once per process; function-local statics are initialised thread-safely.
    static const QRegularExpression htmlTag(QStringLiteral("<[^>]+>"));
    static const QRegularExpression imagePlaceholder(QStringLiteral("\\[Image[^\\]]*\\]"));
    static const QRegularExpression boldMarkup(QStringLiteral("\\*\\*([^*]+)\\*\\*"));
    static const QRegularExpression whitespaceRun(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);

    // Each replace runs only where its pattern can match: they dominate reading long transcripts.
    QString cleaned = std::move(text);
    const Marks marks = marksOf(cleaned, true);
    // Each replace can make matches for the next, so after markup every pattern is looked for anew.
    if (marks.markup) {
        if (cleaned.contains(QLatin1Char('<')))
            cleaned.replace(htmlTag, QString());
        if (containsText(cleaned, QLatin1StringView("[Image")))
            cleaned.replace(imagePlaceholder, QString());
        if (containsText(cleaned, QLatin1StringView("**")))
            cleaned.replace(boldMarkup, QStringLiteral("\\1"));
    }
    if (marks.markup ? marksOf(cleaned, false).fold : marks.fold)
        cleaned.replace(whitespaceRun, QStringLiteral(" "));
    cleaned = std::move(cleaned).trimmed();
    if (cleaned.isEmpty())
        return std::nullopt;
    return cleaned;
}

}  // namespace ConversationReader
