#pragma once

#include <QString>

/// Texts and colour bands of the usage cards.
namespace UsageFormat {

/// How far a usage percentage has gone: green below 50, yellow below 80, red from 80 on.
enum class Level { green, yellow, red };

/// "now", "12m", "3h 5m" or "2d 4h" for a number of seconds until a window resets.
[[nodiscard]] QString formatResetIn(qint64 seconds);
/// "999", "12K" or "2.3M", rounded to the nearest value.
[[nodiscard]] QString formatTokenCount(qint64 count);
[[nodiscard]] Level usageLevel(qint64 percent);
/// The level's name ("green", "yellow", "red"), which the views map to their palette.
[[nodiscard]] QString usageLevelColor(qint64 percent);
/// "$1.23"
[[nodiscard]] QString formatCost(double dollars);
/// Each word's first letter upper case, the rest lower case ("CLAUDE code" → "Claude Code").
[[nodiscard]] QString capitalized(const QString& text);

}  // namespace UsageFormat
