#pragma once

#include <QHash>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>

/// Runs the backend writes of one session one after another, in the order they were asked for
/// (the turns before the session row, the row before its live status), while different sessions
/// proceed side by side. Operations are never dropped, merged or cancelled, and a failing one
/// does not stop the next. Main thread only.
class LiveStatusSyncSequencer {
public:
    using Operation = std::function<QCoro::Task<>()>;

    LiveStatusSyncSequencer();
    ~LiveStatusSyncSequencer();

    /// Runs `operation` once every operation enqueued earlier for `sessionId` has finished;
    /// finishes when `operation` has.
    QCoro::Task<> enqueue(QString sessionId, Operation operation);

    /// Whether `sessionId` has an operation still pending or running.
    [[nodiscard]] bool hasPending(const QString& sessionId) const;

private:
    struct State;
    std::shared_ptr<State> m_state;  // shared with running enqueues, which may outlive this object
};
