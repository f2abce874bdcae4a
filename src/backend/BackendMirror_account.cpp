#include "backend/BackendMirrorPrivate.h"

#include "backend/BackendClient.h"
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
    // Rows committed for another account say nothing about this one's, nor do the pushes and
    // answers of its requests: the new pairing's phone hears of every waiting prompt.
    if (d->m_account.adopt(userId))
        d->m_permissions->forgetAccount();
    d->m_sessionRows.resetForAccount();
    d->m_turnsSync->forceNextPass();
    // Pairing stored the account's token before this; the channels joined so far still speak
    // with the public key.
    if (d->m_realtime)
        d->m_realtime->refreshAccessToken();
    if (verifyDeviceRow)
        (void)ensureHeartbeatRow();
    (void)d->m_account.learnOwnRowKey();
    (void)syncDeviceProjects({}, true, false);
    (void)d->m_backfills->renameProjectsFromPathsOnce();
    // Requests left pending by an earlier run or pairing of this account would wait on the phone forever.
    (void)d->m_permissionRows.cleanupStalePermissions(kStalePermissionAgeSecs);
    d->m_preferences.subscribeToProjectPreferences();
    d->m_preferences.subscribeToUserSettings();
    if (!pairingKey.isEmpty() && pairingKey != userId)
        (void)migrateUserId(pairingKey, userId);
    (void)cleanupStaleSessions();
    (void)d->m_remoteMode->checkOnStartup();
}

void BackendMirror::clearUserId()
{
    d->m_account.clear();
    d->m_sessionRows.forgetAccountRows();
    d->m_donePushes->forgetDecided();
    d->m_liveActivity->forgetShown();
    d->m_liveStatusSync->forgetAccount();
    d->m_preferences.leaveAccountChannels();
    if (d->m_realtime)
        d->m_realtime->refreshAccessToken();
}

std::optional<QString> BackendMirror::cachedUserId() const
{
    return d->m_account.userId();
}

QCoro::Task<> BackendMirror::migrateUserId(QString oldUserId, QString newUserId)
{
    return d->m_account.migrateUserId(std::move(oldUserId), std::move(newUserId));
}

// ── Heartbeat ────────────────────────────────────────────────────────────────────────────────

QCoro::Task<> BackendMirror::checkHeartbeatRowOnStartup(QString userId)
{
    if (!d->m_client || d->m_environment.deviceId.isEmpty() || userId.isEmpty())
        co_return;
    const QPointer<BackendMirror> alive(this);
    const BackendResponse answer =
        co_await d->m_client->select(d->m_account.deviceRowOf(userId).select(QStringLiteral("device_id")));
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

QCoro::Task<bool> BackendMirror::sendHeartbeat(int activeSessionCount)
{
    const AccountLink::HeartbeatResult result = co_await d->m_account.touchHeartbeat(activeSessionCount);
    co_return result == AccountLink::HeartbeatResult::touched;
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
    if (!d->m_account.isHeartbeatDue(now, d->m_environment.heartbeatInterval))
        co_return;
    const QPointer<BackendMirror> alive(this);
    const AccountLink::HeartbeatResult result = co_await d->m_account.touchHeartbeat(activeSessionCount);
    if (!alive)
        co_return;
    if (result == AccountLink::HeartbeatResult::rowMissing) {
        // The procedure answered that the row is gone: the phone removed this device while the
        // realtime channel was not listening. An error never counts as that.
        log(QStringLiteral("paired_devices row missing at heartbeat -- disconnecting"));
        d->m_host->disconnectedByRemote();
        co_return;
    }
    if (result != AccountLink::HeartbeatResult::touched)
        co_return;
    d->m_account.noteHeartbeat(now);
    co_await d->m_liveActivity->refreshIfDue(now);
    if (!alive)
        co_return;
    co_await syncSkills();
    if (!alive)
        co_return;
    co_await syncDeviceProjects({}, true, false);
}
