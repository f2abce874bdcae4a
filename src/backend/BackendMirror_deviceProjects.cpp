#include "backend/BackendMirrorPrivate.h"

#include "backend/BackendClient.h"
#include "backend/DeviceProjectDiscovery.h"
#include "platform/Log.h"
#include "usage/UsageHttp.h"

#include <QJsonArray>

namespace {

using MirrorSupport::log;

constexpr qint64 kSyncIntervalSeconds = 600;
constexpr qint64 kRetryIntervalSeconds = 60;

QJsonArray rowsJson(const QList<DeviceProjectRow>& rows)
{
    QJsonArray json;
    for (const DeviceProjectRow& row : rows)
        json.append(row.toJson());
    return json;
}

}  // namespace

bool BackendMirror::beginDeviceProjectSync(bool force)
{
    const QDateTime current = now();
    std::lock_guard guard(d->m_stateLock);
    if (d->m_state.deviceProjectSyncInFlight)
        return false;
    const auto& last = d->m_state.lastDeviceProjectSyncTime;
    if (!force && last && last->secsTo(current) < kSyncIntervalSeconds)
        return false;
    d->m_state.deviceProjectSyncInFlight = true;
    return true;
}

void BackendMirror::endDeviceProjectSync(bool succeeded)
{
    const QDateTime current = now();
    std::lock_guard guard(d->m_stateLock);
    // A failure dates the sync back so that the next one may run a retry interval from now.
    d->m_state.lastDeviceProjectSyncTime =
        succeeded ? current : current.addSecs(kRetryIntervalSeconds - kSyncIntervalSeconds);
    d->m_state.deviceProjectSyncInFlight = false;
}

QCoro::Task<> BackendMirror::syncDeviceProjects(QList<ConversationReader::ConversationInfo> conversations,
                                                   bool includeInventory, bool force)
{
    const std::optional<QString> userId = mirrorUserId();
    if (!userId || !beginDeviceProjectSync(force))
        co_return;
    const QPointer<BackendMirror> alive(this);
    const QString deviceId = d->m_environment.deviceId;
    const QDateTime scanTime = now();
    auto discover = [userId = *userId, deviceId, conversations = std::move(conversations), includeInventory,
                     scanTime] {
        return DeviceProjectDiscovery::collectDeviceProjectRows(userId, deviceId, conversations, includeInventory,
                                                                scanTime);
    };
    const QList<DeviceProjectRow> rows = co_await inBackground(std::move(discover));
    if (!alive)
        co_return;
    if (rows.isEmpty()) {
        log(QStringLiteral("device project sync skipped: no readable projects found"));
        endDeviceProjectSync(false);
        co_return;
    }
    QSet<QString> keeping;
    for (const DeviceProjectRow& row : rows)
        keeping.insert(row.projectPath);
    const QJsonArray body = rowsJson(rows);
    const QJsonObject params{{"p_user_id", *userId}, {"p_device_id", deviceId}, {"p_projects", body}};
    const QString procedure = QStringLiteral("sync_device_projects");
    const BackendResponse answer = co_await d->m_client->rpc(procedure, params);
    if (!alive)
        co_return;
    QString uploaded;
    if (answer.ok()) {
        uploaded = QString::number(answer.value.toInteger(rows.size())) + QStringLiteral(" project(s)");
    } else {
        log(QStringLiteral("device project RPC failed, falling back to direct upsert: ")
            + answer.error->description());
        const QString table = QStringLiteral("device_projects");
        const BackendClient::Upsert options{.onConflict = QStringLiteral("user_id,device_id,project_path")};
        const BackendResponse upserted = co_await d->m_client->upsert(table, body, options);
        if (!alive)
            co_return;
        if (!upserted.ok()) {
            log(QStringLiteral("device project sync failed: ") + upserted.error->description());
            endDeviceProjectSync(false);
            co_return;
        }
        uploaded = QString::number(rows.size()) + QStringLiteral(" project(s) via fallback");
    }
    co_await pruneDeviceProjects(*userId, keeping);
    if (!alive)
        co_return;
    log(QStringLiteral("device project sync uploaded ") + uploaded);
    endDeviceProjectSync(true);
}

QCoro::Task<> BackendMirror::pruneDeviceProjects(QString userId, QSet<QString> keeping)
{
    if (!d->m_client || keeping.isEmpty())
        co_return;
    const QPointer<BackendMirror> alive(this);
    const auto ownRows = [&] {
        BackendQuery query(QStringLiteral("device_projects"));
        query.eq(QStringLiteral("user_id"), userId).eq(QStringLiteral("device_id"), d->m_environment.deviceId);
        return query;
    };
    const BackendResponse listed = co_await d->m_client->select(ownRows().select(QStringLiteral("project_path")));
    if (!alive)
        co_return;
    if (!listed.ok() || !listed.value.isArray()) {
        log(QStringLiteral("device project prune failed: ")
            + (listed.error ? listed.error->description() : QStringLiteral("the answer is not a list of rows")));
        co_return;
    }
    QStringList stale;
    for (const QJsonValue& row : listed.value.toArray()) {
        const QJsonValue path = row.toObject().value(QLatin1String("project_path"));
        if (path.isString() && !keeping.contains(path.toString()))
            stale.append(path.toString());
    }
    for (const QString& path : std::as_const(stale)) {
        BackendQuery query = ownRows();
        query.eq(QStringLiteral("project_path"), path);
        const BackendResponse removed = co_await d->m_client->remove(query);
        if (!alive)
            co_return;
        if (!removed.ok()) {
            log(QStringLiteral("device project prune failed: ") + removed.error->description());
            co_return;
        }
    }
    if (!stale.isEmpty())
        log(QStringLiteral("device project sync pruned %1 stale project(s)").arg(stale.size()));
}
