#pragma once

#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <cmath>
#include <optional>

/// Largest token or configuration file of an agent that is read.
inline constexpr qint64 kConfigFileBytes = 1024 * 1024;

/// A string member of a vendor's answer or a token file; absent when missing or of another type.
[[nodiscard]] inline std::optional<QString> stringIn(const QJsonObject& object, const char* key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

/// A vendor's used share as the menu shows it: whole percent, 0 to 100 whatever was reported.
[[nodiscard]] inline int percentInRange(double percent)
{
    return std::isfinite(percent) ? int(std::clamp(std::trunc(percent), 0.0, 100.0)) : 0;
}

/// Seconds until a window resets: never negative, and at most a year, longer than any quota
/// window lasts, so that a far-off date neither wraps the figure nor shows as years.
[[nodiscard]] inline int resetSecondsInRange(qint64 seconds)
{
    constexpr qint64 kYear = 366 * 86'400;
    return int(std::clamp<qint64>(seconds, 0, kYear));
}
