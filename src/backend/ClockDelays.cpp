/*
 * Hops to the main queue for each request, starts a one-shot timer there and keeps it in a table
 * by id until it fires.
 */
#include "backend/ClockDelays.h"

#include "platform/Clock.h"
#include "platform/SerialQueue.h"

ClockDelays::ClockDelays(Clock& clock) : m_clock(clock) {}

ClockDelays::~ClockDelays() = default;

void ClockDelays::after(std::chrono::milliseconds delay, std::function<void()> work)
{
    MainQueue::post([this, alive = std::weak_ptr<const bool>(m_alive), delay, work = std::move(work)] {
        // Once this object is gone, neither its table nor its clock reference may be touched.
        if (alive.expired())
            return;
        const quint64 id = m_nextId++;
        m_timers.insert(id, m_clock.startTimer(delay, false, [this, id, work] {
            const std::function<void()> due = work;  // outlives the timer dropped below
            m_timers.remove(id);
            due();
        }));
    });
}
