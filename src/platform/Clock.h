#pragma once

#include <QDateTime>

#include <chrono>
#include <functional>
#include <memory>

/// A timer started by a Clock; destroying it stops the timer.
class ClockTimer {
public:
    virtual ~ClockTimer() = default;
    /// Still due to fire (a one-shot timer that fired is no longer active).
    [[nodiscard]] virtual bool isActive() const = 0;
};

/// The current time and main-thread timers behind one interface, so that logic
/// with delays, polls and expiries can be driven by a fake clock in tests.
class Clock {
public:
    virtual ~Clock() = default;

    [[nodiscard]] virtual QDateTime now() const = 0;

    /// Calls `work` on the main thread after `interval`, and again every `interval`
    /// when `repeats`, until the returned timer is destroyed.
    [[nodiscard]] virtual std::unique_ptr<ClockTimer> startTimer(std::chrono::milliseconds interval, bool repeats,
                                                                 std::function<void()> work) = 0;

    /// Wall-clock time, in UTC, and QTimer-backed timers.
    [[nodiscard]] static std::shared_ptr<Clock> system();
};
