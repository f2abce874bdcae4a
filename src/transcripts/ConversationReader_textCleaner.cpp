#include "transcripts/TextCleaner.h"

#include <QRegularExpression>

namespace ConversationReader {

namespace {

// Whether `\s+` (with Unicode properties) would find anything but single blanks, which it
// replaces by themselves. Most texts are one line of single blanks: they skip the replace.
bool hasWhitespaceToFold(QStringView text)
{
    bool previousBlank = false;
    for (const QChar c : text) {
        const bool blank = c == u' ';
        if ((blank && previousBlank) || (!blank && (c.isSpace() || c == QChar(0x180E))))
            return true;
        previousBlank = blank;
    }
    return false;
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
    // Compiled once per process; function-local statics are initialised thread-safely.
    static const QRegularExpression htmlTag(QStringLiteral("<[^>]+>"));
    static const QRegularExpression imagePlaceholder(QStringLiteral("\\[Image[^\\]]*\\]"));
    static const QRegularExpression boldMarkup(QStringLiteral("\\*\\*([^*]+)\\*\\*"));
    static const QRegularExpression whitespaceRun(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);

    // Each replace runs only where its pattern can match: they dominate reading long transcripts.
    QString cleaned = *text;
    if (cleaned.contains(QLatin1Char('<')))
        cleaned.replace(htmlTag, QString());
    if (containsText(cleaned, QLatin1StringView("[Image")))
        cleaned.replace(imagePlaceholder, QString());
    if (containsText(cleaned, QLatin1StringView("**")))
        cleaned.replace(boldMarkup, QStringLiteral("\\1"));
    if (hasWhitespaceToFold(cleaned))
        cleaned.replace(whitespaceRun, QStringLiteral(" "));
    cleaned = cleaned.trimmed();
    if (cleaned.isEmpty())
        return std::nullopt;
    return cleaned;
}

}  // namespace ConversationReader
