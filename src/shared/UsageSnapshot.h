#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

/// One model tier's share of an agent's usage.
struct ModelTierUsage {
    QString name;
    int usedPct = 0;
    int resetIn = 0;  ///< seconds until the tier's window resets
    std::optional<QString> resetDescription;

    bool operator==(const ModelTierUsage&) const = default;
};

/// One agent's usage figures, as the status menu shows them.
struct AgentUsageData {
    QString agentName;
    int sessionPct = 0;      ///< five-hour window, 0 to 100
    int sessionResetIn = 0;  ///< seconds
    int weeklyPct = 0;       ///< seven-day window, 0 to 100
    int weeklyResetIn = 0;   ///< seconds
    std::optional<int> deficitPct;
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;
    qint64 cacheTokens = 0;
    std::optional<double> estimatedCostToday;  ///< US dollars
    std::optional<double> estimatedCost30d;    ///< US dollars
    std::optional<int> creditsRemaining;
    std::optional<QString> planName;
    QList<ModelTierUsage> modelTiers;

    bool operator==(const AgentUsageData&) const = default;
};

/// The five-hour and seven-day rate-limit windows of a subscription. Absent figures are 0.
struct ClaudeUsageRateLimitSnapshot {
    int fiveHourPct = 0;
    int fiveHourResetIn = 0;  ///< seconds, at least 0
    int sevenDayPct = 0;
    int sevenDayResetIn = 0;  ///< seconds, at least 0

    bool operator==(const ClaudeUsageRateLimitSnapshot&) const = default;
};

/// Reads a rate-limit windows object ({"five_hour": {...}, "seven_day": {...}}) as the status-line
/// cache and the vendor's usage response write it. Never fails: what cannot be read counts as 0.
namespace ClaudeUsageRateLimitParser {
[[nodiscard]] ClaudeUsageRateLimitSnapshot parse(const QJsonObject& windows, const QDateTime& now);
/// `parse`, then the seven-day figure replaced by the five-hour one when a nearly-reset week
/// still reports itself exhausted while the five-hour window shows light use.
[[nodiscard]] ClaudeUsageRateLimitSnapshot parseWithWeeklyFallback(const QJsonObject& windows, const QDateTime& now);
/// (percentage, seconds to reset) of one window; (0, 0) when absent.
[[nodiscard]] std::pair<int, int> window(const std::optional<QJsonObject>& window, const QDateTime& now);
[[nodiscard]] int percent(const QJsonObject& window);
[[nodiscard]] int resetIn(const QJsonObject& window, const QDateTime& now);
/// When the window resets, in seconds since 1970, from the first reset key present; 0 when
/// there is none or its value cannot be read.
[[nodiscard]] double resetEpochSeconds(const QJsonObject& window);
}  // namespace ClaudeUsageRateLimitParser
