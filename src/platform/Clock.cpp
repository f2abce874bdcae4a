#include "platform/Clock.h"

#include <QTimer>

namespace {

class QtClockTimer final : public ClockTimer {
public:
    QtClockTimer(std::chrono::milliseconds interval, bool repeats, std::function<void()> work) : m_timer(new QTimer)
    {
        // Long one-shots (hours) must not drift by the 5 % a coarse timer allows.
        m_timer->setTimerType(Qt::PreciseTimer);
        m_timer->setSingleShot(!repeats);
        m_timer->setInterval(interval);
        QObject::connect(m_timer, &QTimer::timeout, m_timer, std::move(work));
        m_timer->start();
    }

    ~QtClockTimer() override
    {
        // The owner may drop its timer from inside the timer's own callback.
        m_timer->stop();
        QObject::disconnect(m_timer, nullptr, nullptr, nullptr);
        m_timer->deleteLater();
    }

    bool isActive() const override { return m_timer->isActive(); }

private:
    QTimer* m_timer;
};

class SystemClock final : public Clock {
public:
    // In UTC: comparing or subtracting local times asks the C library for the zone's offset
    // each time (a look at /etc/localtime), and the session lists compare dates by the
    // thousand. What is shown as a local time is converted where it is shown.
    QDateTime now() const override { return QDateTime::currentDateTimeUtc(); }

    std::unique_ptr<ClockTimer> startTimer(std::chrono::milliseconds interval, bool repeats,
                                           std::function<void()> work) override
    {
        return std::make_unique<QtClockTimer>(interval, repeats, std::move(work));
    }
};

}  // namespace

std::shared_ptr<Clock> Clock::system()
{
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}
