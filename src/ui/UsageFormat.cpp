#include "ui/UsageFormat.h"

#include <QStringList>

namespace UsageFormat {

QString formatResetIn(qint64 seconds)
{
    if (seconds < 1)
        return QStringLiteral("now");
    if (seconds < 3600)
        return QString::number(seconds / 60) + u'm';
    if (seconds < 86400)
        return QString::number(seconds / 3600) + QStringLiteral("h ") + QString::number(seconds % 3600 / 60) + u'm';
    return QString::number(seconds / 86400) + QStringLiteral("d ") + QString::number(seconds % 86400 / 3600) + u'h';
}

QString formatTokenCount(qint64 count)
{
    if (count >= 1'000'000)
        return QString::asprintf("%.1fM", double(count) / 1'000'000.0);
    if (count >= 1'000)
        return QString::asprintf("%.0fK", double(count) / 1'000.0);
    return QString::number(count);
}

Level usageLevel(qint64 percent)
{
    if (percent >= 80)
        return Level::red;
    if (percent >= 50)
        return Level::yellow;
    return Level::green;
}

QString usageLevelColor(qint64 percent)
{
    switch (usageLevel(percent)) {
    case Level::green: return QStringLiteral("green");
    case Level::yellow: return QStringLiteral("yellow");
    case Level::red: return QStringLiteral("red");
    }
    return {};
}

QString formatCost(double dollars)
{
    return QString::asprintf("$%.2f", dollars);
}

QString capitalized(const QString& text)
{
    QString result = text.toLower();
    bool wordStart = true;
    for (QChar& c : result) {
        if (wordStart && c.isLetter())
            c = c.toUpper();
        wordStart = !c.isLetterOrNumber();
    }
    return result;
}

}  // namespace UsageFormat
