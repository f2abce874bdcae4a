/*
 * Simulates time for tests: the clock holds a fixed moment, and timer work runs inside advance(),
 * on the caller's thread. The clock and the handle returned for each timer share an entry, which
 * the handle holds weakly. Destroying the handle marks the entry inactive, and the next pass of
 * advance() drops it.
 */
#pragma once

#include "platform/Clock.h"

#include <QDateTime>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

/// A clock that only moves when told to; its timers fire, in time order, as `advance` passes them.
class FakeClock final : public Clock {
public:
    explicit FakeClock(QDateTime start = QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC)) : m_now(std::move(start)) {}

    QDateTime now() const override { return m_now; }

    std::unique_ptr<ClockTimer> startTimer(std::chrono::milliseconds interval, bool repeats,
                                           std::function<void()> work) override
    {
        auto entry = std::make_shared<Entry>();
        entry->due = m_now.addMSecs(interval.count());
        entry->interval = interval;
        entry->repeats = repeats;
        // Start order breaks ties between timers that are due at the same moment.
        entry->sequence = m_nextSequence++;
        entry->work = std::move(work);
        m_entries.push_back(entry);
        return std::make_unique<Timer>(entry);
    }

    /// Moves time forward by `by`, firing every timer that falls due on the way.
    void advance(std::chrono::milliseconds by)
    {
        const QDateTime target = m_now.addMSecs(by.count());
        // The earliest due entry is looked up afresh on each pass, since work can add or stop
        // timers. With a repeating 10 s timer, advancing by 25 s fires at 10 and 20, leaves it due
        // at 30 and ends with the clock at 25.
        for (;;) {
            std::erase_if(m_entries, [](const auto& entry) { return !entry->active; });
            std::shared_ptr<Entry> next;
            for (const auto& entry : m_entries)
                if (entry->due <= target &&
                    (!next || entry->due < next->due || (entry->due == next->due && entry->sequence < next->sequence)))
                    next = entry;
            if (!next)
                break;
            // Work sees the time it was due, not the target of the whole advance.
            m_now = next->due;
            if (next->repeats) {
                // A zero interval counts as 1 ms; otherwise the due time would never pass the
                // target and the loop would not end.
                next->due = next->due.addMSecs(std::max<qint64>(1, next->interval.count()));
                next->sequence = m_nextSequence++;
            } else {
                // Cleared before the work runs, so a one-shot timer already reports itself
                // inactive there.
                next->active = false;
            }
            // The work may stop or start timers, its own included.
            const std::function<void()> work = next->work;
            work();
        }
        m_now = target;
    }

    /// Timers still due to fire.
    [[nodiscard]] int activeTimers() const
    {
        return int(std::count_if(m_entries.begin(), m_entries.end(), [](const auto& entry) { return entry->active; }));
    }

private:
    struct Entry {
        QDateTime due;
        std::chrono::milliseconds interval{0};
        bool repeats = false;
        bool active = true;
        std::uint64_t sequence = 0;
        std::function<void()> work;
    };

    class Timer final : public ClockTimer {
    public:
        // The weak pointer lets a handle outlive its clock: it then reads as inactive, and
        // destroying it does nothing.
        explicit Timer(std::weak_ptr<Entry> entry) : m_entry(std::move(entry)) {}
        ~Timer() override
        {
            if (auto entry = m_entry.lock())
                entry->active = false;
        }
        bool isActive() const override
        {
            const auto entry = m_entry.lock();
            return entry && entry->active;
        }

    private:
        std::weak_ptr<Entry> m_entry;
    };

    QDateTime m_now;
    std::uint64_t m_nextSequence = 0;
    std::vector<std::shared_ptr<Entry>> m_entries;
};
