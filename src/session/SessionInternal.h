#pragma once

#include <QDateTime>
#include <QString>

#include <chrono>
#include <optional>

// Limits, time arithmetic and text helpers that several files of the session model share; no
// other library includes this header.
namespace SessionInternal {

/// A done card older than this is no longer shown or verified.
inline constexpr double kDoneStaleSecs = 600.0;
/// A session the scan no longer lists is dropped once its transcript is this old.
inline constexpr double kStaleUnlistedSecs = 120.0;
/// Slack given to a transcript's completion time when it is compared with a prompt's.
inline constexpr qint64 kCompletionMarginMillis = 1000;
/// A pending permission this old is taken for stale.
inline constexpr double kStalePermissionSecs = 600.0;
/// "Recently running" tolerates an agent restarting between two polls.
inline constexpr double kAgentRunningWindowSecs = 30.0;

/// The text without surrounding white space; an absent text reads as empty.
[[nodiscard]] inline QString trimmedText(const std::optional<QString>& text)
{
    return text.value_or(QString()).trimmed();
}

/// Seconds from `earlier` to `later`.
[[nodiscard]] inline double secondsBetween(const QDateTime& earlier, const QDateTime& later)
{
    return static_cast<double>(earlier.msecsTo(later)) / 1000.0;
}

[[nodiscard]] inline std::chrono::milliseconds toMillis(double seconds)
{
    return std::chrono::milliseconds(static_cast<qint64>(seconds * 1000));
}

}  // namespace SessionInternal
