#pragma once

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>

#include <memory>

class Clock;
class ClockTimer;
class LifecycleHost;
class SessionStore;
class StoppedSessions;

/// A stopped Claude session's finished turn, confirmed from its transcript before the backend
/// hears "complete": a Stop can land before the last answer is written, so the transcript is
/// read every 0.5 s until its newest turn ends in the agent's text, or about a minute passed.
/// A new prompt changes the session's stop and ends the wait without a write. Main thread only.
class StopConfirmations : public QObject {
    Q_OBJECT

public:
    StopConfirmations(std::shared_ptr<Clock> clock, SessionStore& store, const StoppedSessions& stops,
                      LifecycleHost& host, QObject* parent = nullptr);
    ~StopConfirmations() override;

    /// Confirms the session stopped at `stopDate` from its transcript `sessionFile` (at once
    /// when there is none).
    void confirm(const QString& sessionId, const QDateTime& stopDate, const QString& sessionFile);

private:
    struct Recheck {
        QString sessionId;
        QDateTime stopDate;
        QString sessionFile;
        int parses = 0;
    };
    void recheck(Recheck recheck);
    void parseTurn(Recheck recheck);
    void settle(const Recheck& recheck);

    std::shared_ptr<Clock> m_clock;
    SessionStore& m_store;
    const StoppedSessions& m_stops;
    LifecycleHost& m_host;
    QHash<QString, std::shared_ptr<ClockTimer>> m_timers;
};
