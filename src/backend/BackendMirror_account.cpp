#include "backend/BackendMirrorPrivate.h"

#include "backend/BackendClient.h"
#include "backend/RealtimeClient.h"
#include "platform/Log.h"

namespace {

using MirrorSupport::log;

/// Pending rows and "permission" sessions older than this no longer stand for a prompt here.
constexpr qint64 kStalePermissionAgeSecs = 600;

}  // namespace

// ── Account ──────────────────────────────────────────────────────────────────────────────────

void BackendMirror::setUserId(const QString& userId, bool verifyDeviceRow)
{
    const QString pairingKey = d->m_environment.pairingKey ? d->m_environment.pairingKey() : QString();
    {
        std::lock_guard guard(d->m_stateLock);
        // Rows committed for another account say nothing about this one's, nor do the pushes
        // and answers of its requests: the new pairing's phone hears of every waiting prompt.
        if (d->m_state.cachedUserId != userId) {
            d->m_state.permissionPushSent.clear();
            d->m_state.pendingPermissionPresentation.clear();
            d->m_state.lastInjectedAt.clear();
        }
        d->m_state.cachedUserId = userId;
    }
    d->m_sessionRows.resetForAccount();
    d->m_turns.resetPass();
    // Pairing stored the account's token before this; the channels joined so far still speak
    // with the public key.
    if (d->m_realtime)
        d->m_realtime->refreshAccessToken();
    if (verifyDeviceRow)
        (void)ensureHeartbeatRow();
    (void)syncDeviceProjects({}, true, false);
    if (!std::exchange(d->m_projectNamesBackfilled, true))
        (void)backfillProjectNamesFromPath();
    // Requests left pending by an earlier run or pairing of this account would wait on the phone forever.
    (void)cleanupStalePermissions(kStalePermissionAgeSecs);
    subscribeToProjectPreferences();
    subscribeToUserSettings();
    if (!pairingKey.isEmpty() && pairingKey != userId)
        (void)migrateUserId(pairingKey, userId);
}

void BackendMirror::clearUserId()
{
    {
        std::lock_guard guard(d->m_stateLock);
        d->m_state.cachedUserId.reset();
    }
    d->m_sessionRows.forgetAccountRows();
    d->m_donePushes->forgetDecided();
    d->m_liveActivity.forgetShown();
    d->m_liveStatus.clear();
    leaveAccountChannels();
    if (d->m_realtime)
        d->m_realtime->refreshAccessToken();
}

std::optional<QString> BackendMirror::cachedUserId() const
{
    std::lock_guard guard(d->m_stateLock);
    return d->m_state.cachedUserId;
}

QCoro::Task<> BackendMirror::migrateUserId(QString oldUserId, QString newUserId)
{
    if (!d->m_client)
        co_return;
    const QPointer<BackendMirror> alive(this);
    bool migrated = true;
    for (const QString& table : {QStringLiteral("paired_devices"), QStringLiteral("remote_commands")}) {
        const QJsonObject values{{"user_id", newUserId}};
        const BackendResponse answer =
            co_await d->m_client->update(BackendQuery(table).eq(QStringLiteral("user_id"), oldUserId), values);
        if (!alive)
            co_return;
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

// ── Heartbeat ────────────────────────────────────────────────────────────────────────────────

BackendQuery BackendMirror::ownDeviceRow() const
{
    BackendQuery row(QStringLiteral("paired_devices"));
    row.eq(QStringLiteral("user_id"), cachedUserId().value_or(QString()))
        .eq(QStringLiteral("device_id"), d->m_environment.deviceId);
    return row;
}

bool BackendMirror::canWriteOwnDeviceRow() const
{
    const std::optional<QString> userId = cachedUserId();
    return d->m_client && !d->m_environment.deviceId.isEmpty() && userId && !userId->isEmpty();
}

QCoro::Task<> BackendMirror::checkHeartbeatRowOnStartup()
{
    if (!canWriteOwnDeviceRow())
        co_return;
    const QPointer<BackendMirror> alive(this);
    const BackendResponse answer = co_await d->m_client->select(ownDeviceRow().select(QStringLiteral("device_id")));
    if (!alive)
        co_return;
    if (answer.error || !answer.value.isArray()) {
        log(QStringLiteral("checkHeartbeatRowOnStartup failed: ")
            + (answer.error ? answer.error->description() : QStringLiteral("the answer is not a list of rows")));
        co_return;
    }
    if (!answer.value.toArray().isEmpty())
        co_return;
    log(QStringLiteral("No paired_devices row on startup -- was disconnected remotely"));
    d->m_host->disconnectedByRemote();
}

QCoro::Task<BackendMirror::HeartbeatResult> BackendMirror::touchHeartbeat(int activeSessionCount)
{
    if (!canWriteOwnDeviceRow())
        co_return HeartbeatResult::failed;
    const QJsonObject params{{"p_user_id", cachedUserId().value_or(QString())},
                             {"p_device_id", d->m_environment.deviceId},
                             {"p_device_name", d->m_environment.deviceName},
                             {"p_active_session_count", activeSessionCount}};
    const BackendResponse answer = co_await d->m_client->rpc(QStringLiteral("touch_paired_device_heartbeat"), params);
    if (answer.error) {
        log(QStringLiteral("Heartbeat RPC failed: ") + answer.error->description());
        co_return HeartbeatResult::failed;
    }
    if (!answer.value.isBool())
        co_return HeartbeatResult::failed;
    co_return answer.value.toBool() ? HeartbeatResult::touched : HeartbeatResult::rowMissing;
}

QCoro::Task<bool> BackendMirror::sendHeartbeat(int activeSessionCount)
{
    const HeartbeatResult result = co_await touchHeartbeat(activeSessionCount);
    co_return result == HeartbeatResult::touched;
}

QCoro::Task<> BackendMirror::ensureHeartbeatRow()
{
    const bool touched = co_await sendHeartbeat(0);
    if (!touched)
        log(QStringLiteral("ensureHeartbeatRow failed: paired_devices row missing"));
}

QCoro::Task<> BackendMirror::sendHeartbeatIfDue(int activeSessionCount)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (d->m_lastHeartbeatTime
        && d->m_lastHeartbeatTime->msecsTo(now) < std::chrono::milliseconds(d->m_environment.heartbeatInterval).count())
        co_return;
    const QPointer<BackendMirror> alive(this);
    const HeartbeatResult result = co_await touchHeartbeat(activeSessionCount);
    if (!alive)
        co_return;
    if (result == HeartbeatResult::rowMissing) {
        // The procedure answered that the row is gone: the phone removed this device while the
        // realtime channel was not listening. An error never counts as that.
        log(QStringLiteral("paired_devices row missing at heartbeat -- disconnecting"));
        d->m_host->disconnectedByRemote();
        co_return;
    }
    if (result != HeartbeatResult::touched)
        co_return;
    d->m_lastHeartbeatTime = now;
    co_await refreshLiveActivityIfDue(now);
    if (!alive)
        co_return;
    co_await syncSkills();
    if (!alive)
        co_return;
    co_await syncDeviceProjects({}, true, false);
}
