#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

/// One pending live-status write beside the last accepted write of its session.
struct LiveStatusThrottleInput {
    QString sessionId{};
    QString newState{};
    std::optional<QString> newTool{};
    std::optional<QString> newToolInput{};  ///< whole, not cut to the uploaded length
    std::optional<QString> lastState{};
    std::optional<QString> lastTool{};
    std::optional<QString> lastToolInput{};
    std::optional<QDateTime> lastUpload{};
    QDateTime now{};
    double interval = 0.8;  ///< seconds between two unchanged writes
};

/// Whether the write goes out now; the flags say why it matters.
struct LiveStatusThrottleDecision {
    bool proceed = false;
    bool stateChanged = false;
    bool significant = false;

    bool operator==(const LiveStatusThrottleDecision&) const = default;

    [[nodiscard]] static LiveStatusThrottleDecision skip() { return {}; }
    [[nodiscard]] static LiveStatusThrottleDecision go(bool stateChanged, bool significant)
    {
        return {.proceed = true, .stateChanged = stateChanged, .significant = significant};
    }
};

/// Drops a live-status write that repeats the last one sooner than the interval; changed, forced
/// and question writes always go out. Pure: no clock, no state.
namespace LiveStatusThrottle {
[[nodiscard]] LiveStatusThrottleDecision decide(const LiveStatusThrottleInput& input, bool force);
}
