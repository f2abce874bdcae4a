#pragma once

#include <QDateTime>
#include <QString>

#include <chrono>
#include <mutex>
#include <optional>

/// The paired account this computer mirrors for, and when its device row last answered a
/// heartbeat. The account id is locked: the mirror offers it to any thread. The heartbeat time
/// is the main thread's, where the heartbeat runs.
class AccountLink {
public:
    [[nodiscard]] std::optional<QString> userId() const;
    /// Takes `userId` as the paired account; true when it differs from the one before.
    bool adopt(const QString& userId);
    void clear();

    /// Whether `interval` has passed since the last touched heartbeat (or none was touched).
    [[nodiscard]] bool isHeartbeatDue(const QDateTime& now, std::chrono::milliseconds interval) const;
    void noteHeartbeat(const QDateTime& at) { m_lastHeartbeat = at; }

private:
    mutable std::mutex m_lock;
    std::optional<QString> m_userId;  // under m_lock
    std::optional<QDateTime> m_lastHeartbeat;
};
