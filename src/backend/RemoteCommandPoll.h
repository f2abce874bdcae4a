#pragma once

#include <QDateTime>
#include <QObject>
#include <QTimer>

#include <chrono>

class Clock;

/// The poll of the phone's pending commands, a safety net under the realtime channel: it ticks
/// every interval, and a tick is due once the last poll is an interval old while the channel is
/// down, two and a half while it is up. Main thread.
class RemoteCommandPoll : public QObject {
    Q_OBJECT

public:
    RemoteCommandPoll(std::chrono::milliseconds interval, const Clock& clock, QObject* parent);

    void start();
    /// Claims the poll of this tick: false when the last one is too recent for the channel's state.
    [[nodiscard]] bool claim(bool channelUp);

signals:
    void ticked();

private:
    const std::chrono::milliseconds m_interval;
    const Clock& m_clock;
    QTimer m_timer;
    QDateTime m_lastPoll;
};
