#pragma once

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>

#include <memory>

class Clock;
class ClockTimer;
class StoppedSessions;
struct ClaudeTranscriptRead;

/// Claude stops that carry their answer, each waiting for its transcript to show the finished
/// turn: the transcript is read again every 0.1 s, 20 times at most, and then the stop's own
/// answer stands in for it. A newer stop or a prompt ends the wait. Main thread only.
class StopAnswerWaits : public QObject {
    Q_OBJECT

public:
    StopAnswerWaits(std::shared_ptr<Clock> clock, const StoppedSessions& stops, QObject* parent = nullptr);
    ~StopAnswerWaits() override;

    /// Waits for the turn the session's stop at `stopDate` ended with `answer`; `read` is the
    /// transcript `sessionFile` as the stop found it.
    void wait(const QString& sessionId, const QString& sessionFile, const QDateTime& stopDate, const QString& answer,
              const ClaudeTranscriptRead& read);

signals:
    /// The stopped turn is done in `read`: as the transcript shows it, or with the stop's answer.
    void turnDone(const QString& sessionId, const QString& sessionFile, const ClaudeTranscriptRead& read);

private:
    struct Wait {
        QString sessionId;
        QString sessionFile;
        QDateTime stopDate;
        QString answer;
        int reads = 0;
    };
    void settle(Wait wait, ClaudeTranscriptRead read);
    void reread(const Wait& wait);

    std::shared_ptr<Clock> m_clock;
    const StoppedSessions& m_stops;
    QHash<QString, std::shared_ptr<ClockTimer>> m_timers;
};
