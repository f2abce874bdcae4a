#pragma once

#include "backend/BackendQuery.h"

#include <QCoroTask>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

class BackendClient;

/// The paired account this computer mirrors for and this device's row in it: the heartbeat
/// that touches the row and the move of rows written under the pairing key. The account id is
/// locked: the mirror offers it to any thread. The rest is the main thread's, where the
/// heartbeat and the pairing run.
class AccountLink {
public:
    enum class HeartbeatResult { touched, rowMissing, failed };

    AccountLink(QString deviceId, QString deviceName);
    ~AccountLink();

    /// The backend the device row lives in; it must outlive this object.
    void attach(BackendClient* client) { m_client = client; }

    [[nodiscard]] std::optional<QString> userId() const;
    /// Takes `userId` as the paired account; true when it differs from the one before.
    bool adopt(const QString& userId);
    void clear();

    /// The paired account while a client and a device id exist: the account rows are written
    /// for; absent when there is none.
    [[nodiscard]] std::optional<QString> writableAccount() const;
    /// Whether a client, a device id and a paired account exist.
    [[nodiscard]] bool canWriteOwnDeviceRow() const { return writableAccount().has_value(); }
    /// This device's row of the paired account in `paired_devices`.
    [[nodiscard]] BackendQuery ownDeviceRow() const;
    /// This device's row of `account`, before that account is adopted.
    [[nodiscard]] BackendQuery deviceRowOf(const QString& account) const;
    /// Touches the row with the number of live sessions through the heartbeat procedure.
    QCoro::Task<HeartbeatResult> touchHeartbeat(int activeSessionCount);
    /// Whether `interval` has passed since the last touched heartbeat (or none was touched).
    [[nodiscard]] bool isHeartbeatDue(const QDateTime& now, std::chrono::milliseconds interval) const;
    void noteHeartbeat(const QDateTime& at) { m_lastHeartbeat = at; }

    /// Moves this device's rows written under `oldUserId` (the pairing key) to `newUserId`.
    QCoro::Task<> migrateUserId(QString oldUserId, QString newUserId);

    /// Reads the opaque key of this device's row, by which its deletion is told apart.
    QCoro::Task<> learnOwnRowKey();
    /// Keeps the key of `row`, a row of this device read from the paired account.
    void noteOwnRow(const QJsonObject& row);
    /// Whether `oldRecord`, a deleted row of `paired_devices`, is this device's row.
    [[nodiscard]] bool isOwnRow(const QJsonObject& oldRecord) const;

private:
    const QString m_deviceId;
    const QString m_deviceName;
    /// None until attached, and none at all while no backend is configured.
    BackendClient* m_client = nullptr;
    mutable std::mutex m_lock;
    std::optional<QString> m_userId;  // under m_lock
    std::optional<QDateTime> m_lastHeartbeat;
    std::optional<QString> m_ownRowKey;
    /// Lent out weakly: a wait that resumes after this object is gone ends there.
    const std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};
