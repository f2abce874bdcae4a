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

}  // namespace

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
    if (cleaned.contains(QLatin1String("[Image")))
        cleaned.replace(imagePlaceholder, QString());
    if (cleaned.contains(QLatin1String("**")))
        cleaned.replace(boldMarkup, QStringLiteral("\\1"));
    if (hasWhitespaceToFold(cleaned))
        cleaned.replace(whitespaceRun, QStringLiteral(" "));
    cleaned = cleaned.trimmed();
    if (cleaned.isEmpty())
        return std::nullopt;
    return cleaned;
}

}  // namespace ConversationReader
