#pragma once

#include "backend/MirrorParts.h"

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <memory>

class AccountLink;
class BackendClient;
class DeviceInventorySync;
class LiveActivityPublisher;
class MirrorHost;

/// This device's heartbeat in its `paired_devices` row: the check at launch that the row still
/// exists, the touches with the number of live sessions, and what a due heartbeat brings along
/// (the live activity's freshness, the skill catalogue, the device projects). A row found missing
/// unpairs this computer. Main thread only.
class DeviceHeartbeat {
public:
    /// `parts.client` is null without a backend. `host` is the mirror's slot for its host, read at each
    /// use. The references must outlive this object.
    DeviceHeartbeat(const MirrorParts& parts, std::chrono::milliseconds interval,
                    const std::shared_ptr<MirrorHost>& host, LiveActivityPublisher& liveActivity,
                    DeviceInventorySync& inventory);
    ~DeviceHeartbeat();
    Q_DISABLE_COPY_MOVE(DeviceHeartbeat)

    /// Checks at launch, before the account is adopted, that this device's row of `userId` still
    /// exists; a missing row unpairs this computer.
    QCoro::Task<> checkRowOnStartup(QString userId);
    /// Touches this device's row with the number of live sessions; true only when the row exists.
    QCoro::Task<bool> send(int activeSessionCount);
    /// One heartbeat right after pairing, reporting a missing row.
    QCoro::Task<> ensureRow();
    /// Touches the row when the interval has passed since the last heartbeat, then brings the
    /// live activity, the skills and the device projects up to date.
    QCoro::Task<> sendIfDue(int activeSessionCount);

private:
    BackendClient* const m_client;
    const QString m_deviceId;
    const std::chrono::milliseconds m_interval;
    AccountLink& m_account;
    const std::shared_ptr<MirrorHost>& m_host;
    LiveActivityPublisher& m_liveActivity;
    DeviceInventorySync& m_inventory;
    /// Lent out weakly: a heartbeat that resumes after this object is gone ends there.
    const std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};
