#pragma once

#include <QHash>

#include <chrono>
#include <functional>
#include <memory>

class Clock;
class ClockTimer;

/// Work run on the main thread a delay from now on a clock. Work still waiting when this object
/// goes is dropped, so a delayed step never reaches an owner that is gone.
class ClockDelays {
public:
    explicit ClockDelays(Clock& clock);
    ~ClockDelays();
    Q_DISABLE_COPY_MOVE(ClockDelays)

    /// Runs `work` `delay` from now; any thread may ask, the clock's timers start on the main thread.
    void after(std::chrono::milliseconds delay, std::function<void()> work);

private:
    Clock& m_clock;
    QHash<quint64, std::shared_ptr<ClockTimer>> m_timers;  // main thread
    quint64 m_nextId = 0;
    /// Lent out weakly to the posts that start the timers.
    const std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};
