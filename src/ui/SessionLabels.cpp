/*
 * Turns ages, counts, branch names, model ids and effort names into short label texts and colours.
 * The functions keep no state and take the present time as an argument, so equal input gives equal
 * output.
 */
#include "ui/SessionLabels.h"

#include "platform/TextUtil.h"

namespace SessionLabels {

// Negative when `from` is the later one: -1500 ms gives -1, and -500 ms gives 0.
qint64 elapsedSeconds(const QDateTime& from, const QDateTime& to)
{
    return from.msecsTo(to) / 1000;  // integer division truncates toward zero
}

QString relativeAgeText(qint64 seconds)
{
    // Also catches negative ages, so a date slightly in the future reads "now".
    if (seconds < 11)
        return QStringLiteral("now");
    if (seconds < 60)
        return QStringLiteral("<1m");
    if (seconds < 3600)
        return QString::number(seconds / 60) + u'm';
    const qint64 rest = seconds % 3600;
    const QString hours = QString::number(seconds / 3600) + u'h';
    // Leftover minutes appear only from one full minute: 7230 seconds give "2h", 7500 give "2h
    // 5m". There is no day unit, so 90000 seconds read "25h".
    return rest < 60 ? hours : hours + u' ' + QString::number(rest / 60) + u'm';
}

QString relativeAgeText(const QDateTime& date, const QDateTime& now)
{
    return relativeAgeText(elapsedSeconds(date, now));
}

QString shortAgeText(const QDateTime& date, const QDateTime& now)
{
    const qint64 seconds = elapsedSeconds(date, now);
    // Future dates land here too. Unlike relativeAgeText(), the hours drop their minutes: 7500
    // seconds give "2h".
    if (seconds < 60)
        return QStringLiteral("<1m");
    if (seconds < 3600)
        return QString::number(seconds / 60) + u'm';
    return QString::number(seconds / 3600) + u'h';
}

namespace {

// One decimal from 1000 up: 1500 gives "1.5" and the caller's letter, 2000000 gives "2.0M".
// asprintf() writes a point as decimal sign in every locale.
QString countText(qint64 count, QChar thousands)
{
    if (count < 1000)
        return QString::number(count);
    if (count < 1000000)
        return QString::asprintf("%.1f", double(count) / 1000.0) + thousands;
    return QString::asprintf("%.1fM", double(count) / 1000000.0);
}

// Judges by form alone, so a short word made of hex letters, such as "beef", counts as an id,
// while "Beef" does not.
bool isCommitId(const QString& name)
{
    if (name.size() < 4 || name.size() > 40)
        return false;
    return std::all_of(name.begin(), name.end(),
                       [](QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); });
}

}  // namespace

QString compactCountText(qint64 count)
{
    return countText(count, u'k');
}

QString tokenCountText(qint64 count)
{
    return countText(count, u'K');
}

bool isDisplayableBranchName(const std::optional<QString>& branch)
{
    if (!branch)
        return false;
    const QString name = branch->trimmed();
    if (name.isEmpty())
        return false;
    const QString lower = name.toLower();
    if (lower == QLatin1String("main") || lower == QLatin1String("master") || lower == QLatin1String("head"))
        return false;
    // Takes the trimmed name in its own case, not the lowered one, since only lower-case ids are
    // to be dropped.
    return !isCommitId(name);
}

QString agentDisplayName(ConversationReader::AgentType agent)
{
    return ConversationReader::AgentTypes::rawValue(agent);
}

QString shortModelName(const QString& model)
{
    const QString lower = model.toLower();
    // The family may stand anywhere in the id and in any case, and the first one in this order
    // wins: "x-SONNET-1" gives "Sonnet".
    for (const char* family : {"opus", "sonnet", "haiku"})
        if (lower.contains(QLatin1String(family))) {
            QString name = QString::fromLatin1(family);
            name[0] = name[0].toUpper();
            return name;
        }
    return TextUtil::firstCharacters(model, 12);
}

QString thinkingEffortLabel(const QString& effort)
{
    if (effort == QLatin1String("low"))
        return QStringLiteral("Lo");
    if (effort == QLatin1String("high"))
        return QStringLiteral("Hi");
    if (effort == QLatin1String("max"))
        return QStringLiteral("Max");
    // Covers "medium" as well as unknown or differently cased names such as "High".
    return {};
}

QColor thinkingEffortColor(const QString& effort)
{
    // Low and max are drawn at full strength, as gray and red are too dark on black to be faded.
    if (effort == QLatin1String("low"))
        return QColor::fromRgb(ListColors::gray);
    if (effort == QLatin1String("high"))
        return ListColors::at(ListColors::orange, ListColors::fadedText);
    if (effort == QLatin1String("max"))
        return QColor::fromRgb(ListColors::red);
    return ListColors::at(ListColors::white, ListColors::quietText);
}

}  // namespace SessionLabels

QColor ListColors::at(QRgb colour, double opacity)
{
    // fromRgb() ignores the alpha byte of the colour, so the opacity given here (0 to 1) alone
    // decides it.
    QColor result = QColor::fromRgb(colour);
    result.setAlphaF(float(opacity));
    return result;
}
