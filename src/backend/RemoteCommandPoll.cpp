/*
 * Repeats a timer signal and decides, from the time of the last claimed poll, whether a tick may
 * lead to a new one.
 */
#include "backend/RemoteCommandPoll.h"

#include "platform/Clock.h"

namespace {

constexpr double kChannelUpPollTicks = 2.5;

}  // namespace

RemoteCommandPoll::RemoteCommandPoll(std::chrono::milliseconds interval, const Clock& clock, QObject* parent)
    : QObject(parent), m_interval(interval), m_clock(clock)
{
    m_timer.setInterval(m_interval);
    connect(&m_timer, &QTimer::timeout, this, &RemoteCommandPoll::ticked);
}

void RemoteCommandPoll::start()
{
    m_timer.start();
}

bool RemoteCommandPoll::claim(bool channelUp)
{
    const auto threshold = qint64(double(m_interval.count()) * (channelUp ? kChannelUpPollTicks : 1.0));
    const QDateTime at = m_clock.now();
    // With an interval of 1000 ms and the channel up, the threshold is 2500: ticks 1000 and 2000
    // ms after a poll are refused, the one at 3000 claims. The first is due at once.
    if (m_lastPoll.isValid() && m_lastPoll.msecsTo(at) < threshold)
        return false;
    m_lastPoll = at;
    return true;
}
