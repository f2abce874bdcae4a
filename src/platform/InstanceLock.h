#pragma once

#include <QString>

#include <optional>

/// One running app per user: an exclusive flock() on "vestibrook.lock" in the private
/// runtime directory, held for the object's life. The kernel drops the lock when the process
/// ends, however it ends, so a crash leaves nothing stale behind for the next start.
class InstanceLock {
public:
    enum class State {
        held,           ///< this process is the one instance
        heldElsewhere,  ///< another process holds the lock
        unavailable,    ///< no lock could be taken (no usable runtime directory, a lock error)
    };

    /// Tries once, without waiting, to take the lock in the private runtime directory.
    InstanceLock();
    /// The same with the lock file at `path`.
    explicit InstanceLock(const QString& path);
    ~InstanceLock();

    Q_DISABLE_COPY_MOVE(InstanceLock)

    [[nodiscard]] State state() const { return m_state; }
    /// The process id the holder wrote into the lock file, when readable (only to name it).
    [[nodiscard]] std::optional<qint64> holderPid() const { return m_holderPid; }
    /// Why the lock is unavailable.
    [[nodiscard]] const QString& error() const { return m_error; }

private:
    void acquire(const QString& path);

    int m_fd = -1;
    State m_state = State::unavailable;
    std::optional<qint64> m_holderPid;
    QString m_error;
};
