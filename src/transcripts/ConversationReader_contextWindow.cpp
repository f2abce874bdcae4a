/*
 * Works out how many tokens a model's context holds. A positive reported size wins; otherwise the
 * trimmed, lower-cased name runs through checks where the first match decides: explicit million
 * markers, a size written in the name, then the model family. A missing, blank or unrecognised
 * name gives 200,000.
 */
#include "transcripts/ContextWindow.h"

#include <QRegularExpression>

#include <cmath>
#include <limits>

namespace ConversationReader {

qint64 contextWindowSize(const std::optional<QString>& modelName, qint64 reportedSize)
{
    if (reportedSize > 0)
        return reportedSize;
    const QString trimmed = modelName ? modelName->trimmed() : QString();
    if (trimmed.isEmpty())
        return 200'000;
    const QString name = trimmed.toLower();
    const auto has = [&](const char* part) { return name.contains(QLatin1String(part)); };
    const auto startsWith = [&](const char* prefix) { return name.startsWith(QLatin1String(prefix)); };

    if (has("[1m]") || has("context-1m") || has("1m-context"))
        return 1'000'000;
    // Goes before the family rules so that a written size overrides them: "gpt-4-32k" gives
    // 32,000, not the 258,400 of other "gpt-" names.
    if (auto written = contextSizeFromModelName(name))
        return *written;
    if (has("claude") || has("opus") || has("sonnet") || has("haiku"))
        return isMillionTokenClaudeModel(name) ? 1'000'000 : 200'000;
    if (has("gemini"))
        return 1'048'576;
    if (startsWith("gpt-5") && has("chat"))
        return 128'000;
    // "gpt-5.4-mini" fails here and falls to the next rule's 400,000.
    if ((startsWith("gpt-5.5") || startsWith("gpt-5.4")) && !has("mini") && !has("nano"))
        return 1'000'000;
    // Must precede the "gpt-" rule, which would also match every "gpt-5" name.
    if (startsWith("gpt-5") || has("codex"))
        return 400'000;
    if (startsWith("gpt-") || startsWith("o3") || startsWith("o4"))
        return 258'400;
    return 200'000;
}

std::optional<qint64> contextSizeFromModelName(const QString& lowerCasedName)
{
    // The closing word boundary keeps "gpt-5 mini" from reading as 5m; the lookbehind stops a
    // match from starting inside a run of digits.
    static const QRegularExpression written(QStringLiteral("(?<!\\d)(\\d+(?:\\.\\d+)?)\\s*([km])\\b"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    const QRegularExpressionMatch match = written.match(lowerCasedName);
    if (!match.hasMatch())
        return std::nullopt;
    QString text = match.captured(0);
    text.remove(QLatin1Char(' '));
    if (text.size() < 2)
        return std::nullopt;
    const QChar unit = text.back();
    bool ok = false;
    const double number = text.chopped(1).toDouble(&ok);
    if (!ok)
        return std::nullopt;
    const double size = number * (unit == QLatin1Char('m') ? 1'000'000.0 : 1'000.0);
    // Sizes beyond a 64-bit count are nonsense; let the family rules decide instead.
    if (!std::isfinite(size) || size >= 9.2e18)
        return std::nullopt;
    // The cast drops any fraction of a token; "1.5m" arrives as 1.5 × 1,000,000 and gives
    // 1,500,000.
    return qint64(size);
}

bool isMillionTokenClaudeModel(const QString& lowerCasedName)
{
    static const char* const models[] = {"mythos", "opus-4-8", "opus-4-7", "opus-4-6", "sonnet-4-6"};
    return std::any_of(std::begin(models), std::end(models),
                       [&](const char* model) { return lowerCasedName.contains(QLatin1String(model)); });
}

}  // namespace ConversationReader
