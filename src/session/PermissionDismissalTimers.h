#pragma once

#include <QHash>
#include <QObject>
#include <QString>

#include <memory>

class Clock;
class ClockTimer;
class PermissionRequests;

/// What outlives a settled request for a moment: its request key, which the tool's own later
/// hooks still look up, and the second backend write of a session put back to work. Each runs on
/// a timer of its own; the keys leave the session's notes when their linger ends. Main thread only.
class PermissionDismissalTimers : public QObject {
    Q_OBJECT

public:
    PermissionDismissalTimers(std::shared_ptr<Clock> clock, PermissionRequests& requests, QObject* parent = nullptr);
    ~PermissionDismissalTimers() override;

    /// The key of a dismissed card leaves in 3 s; a later dismissal of the same card starts over.
    void lingerDismissedKey(const QString& sessionId, const QString& dedupKey);
    /// The key a hook settled leaves in 3 s, however many hooks follow.
    void lingerSettledKey(const QString& sessionId, const QString& dedupKey);
    /// Every request key of the session leaves in 3 s.
    void lingerSessionKeys(const QString& sessionId);
    /// `resyncDue` comes in 1 s, replacing one already on its way for the session.
    void resyncSoon(const QString& sessionId);

signals:
    void resyncDue(const QString& sessionId);

private:
    /// Each such linger runs its full course: a later one of the same session does not postpone it.
    void afterLinger(std::function<void()> work);

    std::shared_ptr<Clock> m_clock;
    PermissionRequests& m_requests;
    QHash<QString, std::shared_ptr<ClockTimer>> m_timers;
    quint64 m_lingerSequence = 0;
};
