/*
 * Maps free-form effort words to one fixed spelling, then narrows that to the words an agent can
 * be asked for; requestableReasoningEffort filters the result of normalizeReasoningEffort.
 */
#include "shared/ReasoningEffort.h"

#include <QStringList>

namespace ReasoningEffort {

std::optional<QString> normalizeReasoningEffort(const std::optional<QString>& effort)
{
    static const QStringList levels{QStringLiteral("low"), QStringLiteral("medium"), QStringLiteral("high"),
                                    QStringLiteral("xhigh"), QStringLiteral("max")};
    if (!effort)
        return std::nullopt;
    // Separators become spaces before trimming, so "_High-" ends as "high" and "X-High" as "x
    // high", which the alias test below turns into "xhigh". Inner runs of spaces are kept, so
    // "extra--high" finds no match.
    QString word = effort->toLower();
    word.replace(u'_', u' ').replace(u'-', u' ');
    word = word.trimmed();
    if (levels.contains(word))
        return word;
    if (word == QLatin1String("default"))
        return QStringLiteral("medium");
    if (word == QLatin1String("extra high") || word == QLatin1String("x high") || word == QLatin1String("extrahigh"))
        return QStringLiteral("xhigh");
    if (word == QLatin1String("not supported"))
        return QStringLiteral("notsupported");
    return std::nullopt;
}

std::optional<QString> requestableReasoningEffort(const std::optional<QString>& effort)
{
    const auto normalized = normalizeReasoningEffort(effort);
    if (!normalized || *normalized == QLatin1String("max") || *normalized == QLatin1String("notsupported"))
        return std::nullopt;
    return normalized;
}

}  // namespace ReasoningEffort
