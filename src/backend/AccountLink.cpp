/*
 * Keeps the paired account id and builds the queries and calls that read, move and touch this
 * device's `paired_devices` row. adopt and clear change the id under a mutex and drop the
 * remembered row key when the account changes. writableAccount is the gate that the row key read
 * and the heartbeat pass before they use the client. An answer can arrive after the object or the
 * account has gone, so what it says is checked again before it is kept.
 */
#include "backend/AccountLink.h"

#include "backend/BackendClient.h"
#include "backend/MirrorLog.h"
#include "backend/RealtimeClient.h"

#include <QJsonArray>

namespace {

using MirrorSupport::log;

}  // namespace

AccountLink::AccountLink(QString deviceId, QString deviceName)
    : m_deviceId(std::move(deviceId)), m_deviceName(std::move(deviceName))
{
}

AccountLink::~AccountLink() = default;

std::optional<QString> AccountLink::userId() const
{
    // The caller gets a copy made under the lock, so a later adopt does not change what it holds.
    std::lock_guard guard(m_lock);
    return m_userId;
}

bool AccountLink::adopt(const QString& userId)
{
    bool changed = false;
    {
        // Comparing and replacing happen under one lock, so the reported change matches the value
        // really replaced. The row key stays outside it, as the mutex guards only the id.
        std::lock_guard guard(m_lock);
        changed = m_userId != userId;
        m_userId = userId;
    }
    // The key belongs to the earlier account's row. Adopting the same id again keeps it, so it
    // need not be read anew.
    if (changed)
        m_ownRowKey.reset();
    return changed;
}

void AccountLink::clear()
{
    {
        std::lock_guard guard(m_lock);
        m_userId.reset();
    }
    m_ownRowKey.reset();
}

bool AccountLink::isHeartbeatDue(const QDateTime& now, std::chrono::milliseconds interval) const
{
    // The limit is inclusive: with an interval of 30000 ms, a heartbeat 30000 ms old is due and
    // one 29999 ms old is not. If the clock is set back, the difference is negative and nothing is
    // due until it catches up.
    return !m_lastHeartbeat || m_lastHeartbeat->msecsTo(now) >= interval.count();
}

// ── This device's row ────────────────────────────────────────────────────────────────────────

QCoro::Task<> AccountLink::migrateUserId(QString oldUserId, QString newUserId)
{
    if (!m_client)
        co_return;
    // Lives in the coroutine's frame, so it can be tested after a wait even when `this` is gone.
    const std::weak_ptr<const bool> alive = m_alive;
    bool migrated = true;
    for (const QString& table : {QStringLiteral("paired_devices"), QStringLiteral("remote_commands")}) {
        const QJsonObject values{{"user_id", newUserId}};
        const BackendResponse answer =
            co_await m_client->update(BackendQuery(table).eq(QStringLiteral("user_id"), oldUserId), values);
        // Must come before the next round, which reads m_client again.
        if (alive.expired())
            co_return;
        // A failure in the first table does not keep the second from being tried.
        if (answer.error) {
            log(QStringLiteral("user_id migration failed for ") + table + QStringLiteral(": ")
                + answer.error->description());
            migrated = false;
        }
    }
    // Said only when it is true: a failed table is still under the old id.
    if (migrated)
        log(QStringLiteral("user_id migrated from ") + oldUserId.left(8) + QStringLiteral(" to ")
            + newUserId.left(8));
}

QCoro::Task<> AccountLink::learnOwnRowKey()
{
    if (!canWriteOwnDeviceRow())
        co_return;
    // Remembered before the wait: if the account changes from A to B meanwhile, the answer about
    // A's row is dropped.
    const std::optional<QString> account = userId();
    BackendQuery query = ownDeviceRow();
    query.select(QStringLiteral("user_id,device_id,row_key"));
    const std::optional<QJsonArray> rows = co_await answeredRows(
        m_client->select(query), m_alive,
        [](const QString& problem) { log(QStringLiteral("paired_devices row key not read: ") + problem); });
    // An answer for an account this device has left since says nothing of its row now.
    if (!rows || userId() != account)
        co_return;
    for (const QJsonValue& row : *rows)
        noteOwnRow(row.toObject());
}

void AccountLink::noteOwnRow(const QJsonObject& row)
{
    const std::optional<QString> account = userId();
    if (!account || row.value(QLatin1String("user_id")).toString() != *account
        || row.value(QLatin1String("device_id")).toString() != m_deviceId)
        return;
    // A row without a key leaves the one already known in place.
    if (const std::optional<QString> key = RealtimeChange::rowKey(row))
        m_ownRowKey = key;
}

bool AccountLink::isOwnRow(const QJsonObject& oldRecord) const
{
    // The known key is tested first: two absent optionals compare equal, so without the test a
    // record with no key would pass as this device's row.
    return m_ownRowKey && RealtimeChange::rowKey(oldRecord) == m_ownRowKey;
}

BackendQuery AccountLink::ownDeviceRow() const
{
    // Without an account the filter asks for an empty user id, so callers check
    // canWriteOwnDeviceRow first.
    return deviceRowOf(userId().value_or(QString()));
}

BackendQuery AccountLink::deviceRowOf(const QString& account) const
{
    BackendQuery row(QStringLiteral("paired_devices"));
    row.eq(QStringLiteral("user_id"), account).eq(QStringLiteral("device_id"), m_deviceId);
    return row;
}

std::optional<QString> AccountLink::writableAccount() const
{
    if (!m_client || m_deviceId.isEmpty())
        return std::nullopt;
    const std::optional<QString> account = userId();
    return account && !account->isEmpty() ? account : std::nullopt;
}

QCoro::Task<AccountLink::HeartbeatResult> AccountLink::touchHeartbeat(int activeSessionCount)
{
    if (!canWriteOwnDeviceRow())
        co_return HeartbeatResult::failed;
    const QJsonObject params{{"p_user_id", userId().value_or(QString())},
                             {"p_device_id", m_deviceId},
                             {"p_device_name", m_deviceName},
                             {"p_active_session_count", activeSessionCount}};
    const BackendResponse answer = co_await m_client->rpc(QStringLiteral("touch_paired_device_heartbeat"), params);
    if (answer.error) {
        log(QStringLiteral("Heartbeat RPC failed: ") + answer.error->description());
        co_return HeartbeatResult::failed;
    }
    // Only a boolean answer tells whether the row exists; anything else counts as a failure, not
    // as a missing row. From the wait on only locals are read, so no liveness check is needed.
    if (!answer.value.isBool())
        co_return HeartbeatResult::failed;
    co_return answer.value.toBool() ? HeartbeatResult::touched : HeartbeatResult::rowMissing;
}
