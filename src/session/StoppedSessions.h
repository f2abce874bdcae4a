#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>

#include <memory>
#include <optional>

class Clock;
class ClockTimer;
class SessionStore;

/// The stops the user or the agent just made: each session's `stop` notes, kept 600 s by one
/// timer for all of them and across restarts in the settings, written within half a second of
/// a change so that a burst of stops is one write. Main thread only.
class StoppedSessions {
public:
    StoppedSessions(std::shared_ptr<Clock> clock, SessionStore& store);
    /// Writes the stops still waiting for their write.
    ~StoppedSessions();
    Q_DISABLE_COPY_MOVE(StoppedSessions)

    void remember(const QString& sessionId, const QDateTime& at);
    /// A stop the refresh merge infers without a hook (the user pressed Esc): the same pass shows
    /// the session completed, so it is neither saved nor given an expiry now; the next save
    /// writes it, or drops it once 600 s old.
    void noteInferredStop(const QString& sessionId, const QDateTime& at);
    /// The merge traced that the stop made `at` holds back a transcript ending in the user's prompt.
    void noteUserOnlySuppressionTraced(const QString& sessionId, const QDateTime& at);
    /// The session's stop noted now is the one made `at`: no later prompt or stop replaced it.
    [[nodiscard]] bool isStoppedAt(const QString& sessionId, const QDateTime& at) const;
    void forget(const QString& sessionId);
    /// Prunes stops 600 s old and writes the rest.
    void save();
    /// Brings back the stored stops that are younger than 600 s; each expires at its own time.
    void restore();

private:
    void scheduleExpiry(const QString& sessionId, const QDateTime& at);
    void armExpiry();
    void expireDue();
    void write();

    std::shared_ptr<Clock> m_clock;
    SessionStore& m_store;
    /// Each remembered stop by session; one timer waits for the earliest to pass its lifetime.
    QHash<QString, QDateTime> m_toExpire;
    std::shared_ptr<ClockTimer> m_expiryTimer;
    QDateTime m_expiryArmedFor;  ///< the stop the timer waits for
    /// The stops to write, while their write waits.
    std::optional<QByteArray> m_unwritten;
    std::shared_ptr<ClockTimer> m_writeTimer;
};
