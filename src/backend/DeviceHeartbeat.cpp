/*
 * Keeps this device's row touched through the account link and tells the host when that row has
 * gone. Only an answer that the row is missing leads to disconnectedByRemote; a failed touch does
 * not. The methods are coroutines, so the object may be destroyed while one waits, and sendIfDue
 * checks a weak pointer to m_alive before it uses members again.
 */
#include "backend/DeviceHeartbeat.h"

#include "backend/AccountLink.h"
#include "backend/BackendClient.h"
#include "backend/DeviceInventorySync.h"
#include "backend/LiveActivityPublisher.h"
#include "backend/MirrorHost.h"
#include "backend/MirrorLog.h"

#include <QJsonArray>

namespace {

using MirrorSupport::log;

}  // namespace

DeviceHeartbeat::DeviceHeartbeat(const MirrorParts& parts, std::chrono::milliseconds interval,
                                 const std::shared_ptr<MirrorHost>& host, LiveActivityPublisher& liveActivity,
                                 DeviceInventorySync& inventory)
    : m_client(parts.client),
      m_deviceId(parts.deviceId),
      m_interval(interval),
      m_account(parts.account),
      m_host(host),
      m_liveActivity(liveActivity),
      m_inventory(inventory)
{
}

DeviceHeartbeat::~DeviceHeartbeat() = default;

// The user id is taken by value so that the coroutine owns it while suspended.
QCoro::Task<> DeviceHeartbeat::checkRowOnStartup(QString userId)
{
    if (!m_client || m_deviceId.isEmpty() || userId.isEmpty())
        co_return;
    const std::optional<QJsonArray> rows = co_await answeredRows(
        m_client->select(m_account.deviceRowOf(userId).select(QStringLiteral("device_id"))), m_alive,
        [](const QString& problem) { log(QStringLiteral("checkHeartbeatRowOnStartup failed: ") + problem); });
    // No answer and a row found both end here; only an answered, empty list goes on.
    if (!rows || !rows->isEmpty())
        co_return;
    log(QStringLiteral("No paired_devices row on startup -- was disconnected remotely"));
    m_host->disconnectedByRemote();
}

QCoro::Task<bool> DeviceHeartbeat::send(int activeSessionCount)
{
    const AccountLink::HeartbeatResult result = co_await m_account.touchHeartbeat(activeSessionCount);
    co_return result == AccountLink::HeartbeatResult::touched;
}

QCoro::Task<> DeviceHeartbeat::ensureRow()
{
    const bool touched = co_await send(0);
    if (!touched)
        log(QStringLiteral("ensureHeartbeatRow failed: paired_devices row missing"));
}

QCoro::Task<> DeviceHeartbeat::sendIfDue(int activeSessionCount)
{
    // Read once, so the due check, noteHeartbeat and the live activity refresh share one time,
    // that of the start.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (!m_account.isHeartbeatDue(now, m_interval))
        co_return;
    // Copied before the first await, as m_alive itself may be gone afterwards.
    const std::weak_ptr<const bool> alive(m_alive);
    const AccountLink::HeartbeatResult result = co_await m_account.touchHeartbeat(activeSessionCount);
    if (alive.expired())
        co_return;
    if (result == AccountLink::HeartbeatResult::rowMissing) {
        // The procedure answered that the row is gone: the phone removed this device while the
        // realtime channel was not listening. An error never counts as that.
        log(QStringLiteral("paired_devices row missing at heartbeat -- disconnecting"));
        m_host->disconnectedByRemote();
        co_return;
    }
    if (result != AccountLink::HeartbeatResult::touched)
        co_return;
    // Reached only after a successful touch, so a failed one is not noted as a heartbeat.
    m_account.noteHeartbeat(now);
    co_await m_liveActivity.refreshIfDue(now);
    if (alive.expired())
        co_return;
    co_await m_inventory.syncSkills();
    if (alive.expired())
        co_return;
    // No member is used after this last step, so no further check follows it.
    co_await m_inventory.syncDeviceProjects({}, true, false);
}
