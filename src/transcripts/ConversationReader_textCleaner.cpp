#include "transcripts/TextCleaner.h"

#include <QRegularExpression>

namespace ConversationReader {

std::optional<QString> cleanText(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    // Compiled once per process; function-local statics are initialised thread-safely.
    static const QRegularExpression htmlTag(QStringLiteral("<[^>]+>"));
    static const QRegularExpression imagePlaceholder(QStringLiteral("\\[Image[^\\]]*\\]"));
    static const QRegularExpression boldMarkup(QStringLiteral("\\*\\*([^*]+)\\*\\*"));
    static const QRegularExpression whitespaceRun(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);

    QString cleaned = *text;
    cleaned.replace(htmlTag, QString());
    cleaned.replace(imagePlaceholder, QString());
    cleaned.replace(boldMarkup, QStringLiteral("\\1"));
    cleaned.replace(whitespaceRun, QStringLiteral(" "));
    cleaned = cleaned.trimmed();
    if (cleaned.isEmpty())
        return std::nullopt;
    return cleaned;
}

}  // namespace ConversationReader
