#pragma once

#include <QDateTime>

#include <optional>

namespace ConversationReader {

/// The five-hour and seven-day rate-limit windows that a rate-limit cache file holds.
struct RateLimitInfo {
    int fiveHourPct = 0;
    int fiveHourResetIn = 0;  ///< seconds, never negative
    int sevenDayPct = 0;
    int sevenDayResetIn = 0;  ///< seconds, never negative

    bool operator==(const RateLimitInfo&) const = default;
};

/// The first rate-limit cache file that holds a JSON object: the status-line hook's
/// "vestibrook-rl.json" in the private runtime folder, then the two caches another program
/// keeps (read only, and only when this user owns them). Nothing when none does.
[[nodiscard]] std::optional<RateLimitInfo> readRateLimits(const QDateTime& now = QDateTime::currentDateTimeUtc());

}  // namespace ConversationReader
