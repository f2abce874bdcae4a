#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

/// Keeps one session's hook steps in order behind a read under way: while a session's read runs
/// on the thread pool, its later steps queue and run, in order, once the read's own step has
/// run on the main thread; other sessions' steps go on meanwhile. Main thread only.
class SessionHolds : public QObject {
    Q_OBJECT

public:
    explicit SessionHolds(QObject* parent = nullptr);
    ~SessionHolds() override;

    /// Runs `read` on the thread pool and the step it returns on the main thread, holding the
    /// session's later steps meanwhile. A session already held queues the whole read behind it.
    void runHolding(const QString& sessionId, std::function<std::function<void()>()> read);
    /// Queues `step` behind the session's read under way; false when there is none.
    bool waitFor(const QString& sessionId, std::function<void()> step);

private:
    void hold(const QString& sessionId);
    /// Runs the queued steps; each asks for the hold again.
    void release(const QString& sessionId);

    QHash<QString, QList<std::function<void()>>> m_held;
};
