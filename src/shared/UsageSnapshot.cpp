/*
 * Turns rate-limit JSON into percentages and seconds to reset. parse picks the two windows out of
 * the object and hands each to window, which pairs percent with resetIn; parseWithWeeklyFallback
 * then adjusts that result. The helpers return nullopt for what they cannot read and the public
 * functions turn it into 0, so a 0 can mean either nothing used or not known. The caller supplies
 * the current time, and only the locale and the date pattern are kept between calls.
 */
#include "shared/UsageSnapshot.h"

#include <QJsonValue>
#include <QRegularExpression>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

namespace {

// Whole-string number in the C locale's floating-point syntax, whatever the process locale is.
std::optional<double> numberFromString(const QString& text)
{
    static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", locale_t(nullptr));
    const QByteArray bytes = text.toUtf8();
    // strtod_l skips leading white space by itself, so it is refused here; the end check refuses
    // trailing text such as "12abc". "inf" and "nan" do pass, which is why the callers test for
    // finiteness.
    if (bytes.isEmpty() || std::isspace(static_cast<unsigned char>(bytes.front())))
        return std::nullopt;
    char* end = nullptr;
    const double value = strtod_l(bytes.constData(), &end, cLocale);
    if (end != bytes.constData() + bytes.size())
        return std::nullopt;
    return value;
}

// A finite number under the first key that holds one; other values let the next key be tried.
std::optional<double> readNumber(const QJsonObject& window, std::initializer_list<const char*> keys)
{
    for (const char* key : keys) {
        const QJsonValue value = window.value(QLatin1String(key));
        std::optional<double> number;
        if (value.isDouble())
            number = value.toDouble();
        else if (value.isString())
            number = numberFromString(value.toString());
        if (number && std::isfinite(*number))
            return number;
    }
    return std::nullopt;
}

// Whole seconds, truncated towards zero; absent beyond the range of the figures.
std::optional<int> toWholeSeconds(double seconds)
{
    // Converting an out-of-range double to int is undefined, hence the range test before the cast.
    // -90.7 becomes -90.
    const double truncated = std::trunc(seconds);
    if (!std::isfinite(truncated) || std::fabs(truncated) > double(std::numeric_limits<int>::max()))
        return std::nullopt;
    return int(truncated);
}

// An internet date-time, with or without fractional seconds, always with a zone.
std::optional<QDateTime> internetDate(const QString& text)
{
    // The pattern demands a zone because Qt would read a text without one as local time. It checks
    // the shape only; isValid() then refuses dates such as a month 13.
    static const QRegularExpression form(
        QStringLiteral(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$)"),
        QRegularExpression::CaseInsensitiveOption);
    if (!form.match(text).hasMatch())
        return std::nullopt;
    const QDateTime date = QDateTime::fromString(text, Qt::ISODateWithMs);
    return date.isValid() ? std::optional(date) : std::nullopt;
}

std::optional<int> resetFromValue(const QJsonValue& value, const QDateTime& now)
{
    const double nowSeconds = double(now.toMSecsSinceEpoch()) / 1000.0;
    std::optional<double> number;
    if (value.isDouble())
        number = value.toDouble();
    else if (value.isString())
        number = numberFromString(value.toString());
    if (number) {
        if (!std::isfinite(*number))
            return std::nullopt;
        // Above 1e12 the figure is taken as milliseconds: 1700000000000 becomes 1700000000, and
        // with now at 1699999000 the result is 1000. A past time gives a negative result, which
        // resetIn raises to 0.
        const double seconds = *number > 1e12 ? *number / 1000.0 : *number;
        return toWholeSeconds(seconds - nowSeconds);
    }
    if (value.isString()) {
        if (const auto date = internetDate(value.toString()))
            return toWholeSeconds(double(now.msecsTo(*date)) / 1000.0);
    }
    return std::nullopt;
}

std::optional<QJsonObject> objectUnder(const QJsonObject& windows, const char* key)
{
    const QJsonValue value = windows.value(QLatin1String(key));
    return value.isObject() ? std::optional(value.toObject()) : std::nullopt;
}

// The spellings of a window's reset time, in the order they are looked for.
constexpr const char* kResetKeys[] = {"resets_at", "reset_at", "resetsAt", "resetAt"};

}  // namespace

namespace ClaudeUsageRateLimitParser {

int percent(const QJsonObject& window)
{
    std::optional<double> pct;
    // A utilization is read as a fraction and wins over the percentages: 0.42 gives 42, while a
    // used_percentage of 42.5 gives 43. Results are clamped to 0 to 100, so 1.3 gives 100.
    if (const auto fraction = readNumber(window, {"utilization"}))
        pct = *fraction * 100.0;
    else
        pct = readNumber(window, {"used_percentage", "used_percent"});
    if (!pct || !std::isfinite(*pct))
        return 0;
    return int(std::clamp(std::round(*pct), 0.0, 100.0));  // std::round: halves away from zero
}

int resetIn(const QJsonObject& window, const QDateTime& now)
{
    for (const char* key : kResetKeys) {
        const QJsonValue value = window.value(QLatin1String(key));
        if (value.isUndefined())
            continue;
        // A key whose value cannot be read, null included, passes the turn to the next spelling,
        // unlike in resetEpochSeconds.
        if (const auto seconds = resetFromValue(value, now))
            return std::max(0, *seconds);
    }
    return 0;
}

std::pair<int, int> window(const std::optional<QJsonObject>& window, const QDateTime& now)
{
    if (!window)
        return {0, 0};
    return {percent(*window), resetIn(*window, now)};
}

ClaudeUsageRateLimitSnapshot parse(const QJsonObject& windows, const QDateTime& now)
{
    ClaudeUsageRateLimitSnapshot snapshot;
    if (windows.isEmpty())
        return snapshot;
    std::tie(snapshot.fiveHourPct, snapshot.fiveHourResetIn) = window(objectUnder(windows, "five_hour"), now);
    std::tie(snapshot.sevenDayPct, snapshot.sevenDayResetIn) = window(objectUnder(windows, "seven_day"), now);
    return snapshot;
}

double resetEpochSeconds(const QJsonObject& window)
{
    for (const char* key : kResetKeys) {
        const QJsonValue value = window.value(QLatin1String(key));
        if (value.isUndefined())
            continue;
        // Only the first key present is read, whether or not its value can be.
        std::optional<double> number;
        if (value.isDouble())
            number = value.toDouble();
        else if (value.isString())
            number = numberFromString(value.toString());
        if (number)
            return !std::isfinite(*number) ? 0.0 : *number > 1e12 ? *number / 1000.0 : *number;
        if (value.isString()) {
            if (const auto date = internetDate(value.toString()))
                return double(date->toMSecsSinceEpoch()) / 1000.0;
        }
        return 0.0;
    }
    return 0.0;
}

ClaudeUsageRateLimitSnapshot parseWithWeeklyFallback(const QJsonObject& windows, const QDateTime& now)
{
    ClaudeUsageRateLimitSnapshot snapshot = parse(windows, now);
    // Applies within a day of the weekly reset: 10% beside a weekly 100% with 3600 seconds left
    // gives 10% for both. The lower bound of 1 leaves out a five-hour figure of 0, which may only
    // mean that it was unreadable. An unknown weekly reset counts as 0 and so meets the first
    // test.
    if (snapshot.sevenDayResetIn <= 86'400 && snapshot.fiveHourPct >= 1 && snapshot.fiveHourPct <= 25
        && snapshot.sevenDayPct >= 95)
        snapshot.sevenDayPct = snapshot.fiveHourPct;
    return snapshot;
}

}  // namespace ClaudeUsageRateLimitParser
