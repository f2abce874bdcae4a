/*
 * Uploads two inventories of this device: its project rows and its skill catalogue. Both syncs
 * copy what they need, gather in the background, and on resuming test a weak reference to m_alive
 * before they touch a member again. The project sync is gated by an in-flight flag and a time
 * stamp; it tries an RPC, then a direct upsert, and finally prunes stored paths the scan did not
 * find. The skill sync is gated by a hash of the last catalogue written.
 */
#include "backend/DeviceInventorySync.h"

#include "agents/ScannedSkill.h"
#include "agents/SkillScanner.h"
#include "backend/AccountLink.h"
#include "backend/BackendClient.h"
#include "backend/BackendRows.h"
#include "backend/DeviceProjectDiscovery.h"
#include "backend/SessionRowMirror.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "usage/UsageHttp.h"

#include <QCollator>
#include <QJsonArray>

#include <algorithm>

namespace {

constexpr qint64 kSyncIntervalSeconds = 600;
constexpr qint64 kRetryIntervalSeconds = 60;

void logLine(const QString& message)
{
    Log::console(lcBackend, "Vestibrook", message);
}

QJsonArray rowsJson(const QList<DeviceProjectRow>& rows)
{
    QJsonArray json;
    for (const DeviceProjectRow& row : rows)
        json.append(row.toJson());
    return json;
}

/// The enabled agents' items, agent-wide and for `projectPaths`, with the built-in pickers, in
/// the order the phone lists them.
QList<ScannedSkill> skillCatalogue(const QStringList& projectPaths)
{
    QList<ScannedSkill> catalogue = SkillScanner::scanAllSkills(projectPaths);
    catalogue.append(SkillScanner::builtinCommandSkills());
    // The hash in syncSkills depends on the order of the items, so sorting also keeps a mere
    // change of scan order from looking like a new catalogue.
    DeviceInventorySync::sortScannedSkills(catalogue);
    return catalogue;
}

}  // namespace

DeviceInventorySync::DeviceInventorySync(const MirrorParts& parts, const SessionRowMirror& sessionRows)
    : m_client(parts.client),
      m_deviceId(parts.deviceId),
      m_clock(parts.clock),
      m_account(parts.account),
      m_sessionRows(sessionRows)
{
}

DeviceInventorySync::~DeviceInventorySync() = default;

void DeviceInventorySync::sortScannedSkills(QList<ScannedSkill>& skills)
{
    QCollator collator;  // the current locale
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Names that differ only in case compare equal, and the stable sort leaves those in the order
    // they came in.
    std::stable_sort(skills.begin(), skills.end(), [&](const ScannedSkill& a, const ScannedSkill& b) {
        if (a.agentType != b.agentType)
            return a.agentType < b.agentType;
        if (a.invocationPrefix != b.invocationPrefix)
            return a.invocationPrefix < b.invocationPrefix;
        return collator.compare(a.name, b.name) < 0;
    });
}

// ── Projects ─────────────────────────────────────────────────────────────────────────────────

bool DeviceInventorySync::beginDeviceProjectSync(bool force)
{
    const QDateTime current = m_clock.now();
    if (m_deviceProjectSyncInFlight)
        return false;
    // After a success at 12:00:00 a call at 12:09:59 is refused (599 s) and one at 12:10:00 goes
    // ahead. `force` skips this test but not the in-flight one above.
    if (!force && m_lastDeviceProjectSyncTime && m_lastDeviceProjectSyncTime->secsTo(current) < kSyncIntervalSeconds)
        return false;
    // From here on, a path out of syncDeviceProjects whose object still lives must reach
    // endDeviceProjectSync; otherwise the flag stays set and later syncs, forced ones too, are
    // refused.
    m_deviceProjectSyncInFlight = true;
    return true;
}

void DeviceInventorySync::endDeviceProjectSync(bool succeeded)
{
    // 60 - 600 is -540, so a failure at 12:10 is stored as 12:01 and the 600 s are up at 12:11.
    const QDateTime current = m_clock.now();
    // A failure dates the sync back so that the next one may run a retry interval from now.
    m_lastDeviceProjectSyncTime = succeeded ? current : current.addSecs(kRetryIntervalSeconds - kSyncIntervalSeconds);
    m_deviceProjectSyncInFlight = false;
}

QCoro::Task<> DeviceInventorySync::syncDeviceProjects(QList<ConversationReader::ConversationInfo> conversations,
                                                      bool includeInventory, bool force)
{
    const std::optional<QString> account = m_account.writableAccount();
    // The account is tested first, so a call without one leaves the in-flight flag alone.
    if (!account || !beginDeviceProjectSync(force))
        co_return;
    // This one copy serves the scan, the upload and the prune, so an account change during a wait
    // cannot mix two users in one sync.
    const QString userId = *account;
    // Lives in the coroutine frame, where it can be tested after a wait without going through
    // `this`, which may be gone by then.
    const std::weak_ptr<const bool> alive = m_alive;
    const QString deviceId = m_deviceId;
    const QDateTime scanTime = m_clock.now();
    // Captures by value only, as the scan runs off the main thread and may outlast this object.
    auto discover = [userId, deviceId, conversations = std::move(conversations), includeInventory, scanTime] {
        return DeviceProjectDiscovery::collectDeviceProjectRows(userId, deviceId, conversations, includeInventory,
                                                                scanTime);
    };
    const QList<DeviceProjectRow> rows = co_await inBackground(std::move(discover));
    if (alive.expired())
        co_return;
    // An empty scan counts as a failure: nothing is uploaded or pruned, the stored rows stay, and
    // the next try may come after 60 s.
    if (rows.isEmpty()) {
        logLine(QStringLiteral("device project sync skipped: no readable projects found"));
        endDeviceProjectSync(false);
        co_return;
    }
    // Built from the very rows that are uploaded, so the prune cannot remove one of them.
    QSet<QString> keeping;
    for (const DeviceProjectRow& row : rows)
        keeping.insert(row.projectPath);
    const QJsonArray body = rowsJson(rows);
    const QJsonObject params{{"p_user_id", userId}, {"p_device_id", deviceId}, {"p_projects", body}};
    const QString procedure = QStringLiteral("sync_device_projects");
    const BackendResponse answer = co_await m_client->rpc(procedure, params);
    if (alive.expired())
        co_return;
    QString uploaded;
    if (answer.ok()) {
        // Falls back to the number of rows sent when the answer holds no integer.
        uploaded = QString::number(answer.value.toInteger(rows.size())) + QStringLiteral(" project(s)");
    } else {
        logLine(QStringLiteral("device project RPC failed, falling back to direct upsert: ")
                + answer.error->description());
        const QString table = QStringLiteral("device_projects");
        // The conflict key lets the upsert update a project's existing row instead of adding a
        // second one.
        const BackendClient::Upsert options{.onConflict = QStringLiteral("user_id,device_id,project_path")};
        // The handler itself ends the sync as failed, which is why the bare return below does not.
        const std::optional<BackendResponse> upserted = co_await answered(
            m_client->upsert(table, body, options), alive, [this](const QString& why) {
                logLine(QStringLiteral("device project sync failed: ") + why);
                endDeviceProjectSync(false);
            });
        if (!upserted)
            co_return;
        uploaded = QString::number(rows.size()) + QStringLiteral(" project(s) via fallback");
    }
    // Runs only once the current rows are stored. A failed prune is logged inside and does not
    // turn the sync into a failure, so the full 600 s apply.
    co_await pruneDeviceProjects(userId, keeping);
    if (alive.expired())
        co_return;
    logLine(QStringLiteral("device project sync uploaded ") + uploaded);
    endDeviceProjectSync(true);
}

QCoro::Task<> DeviceInventorySync::pruneDeviceProjects(QString userId, QSet<QString> keeping)
{
    // With nothing to keep, every stored path would look stale and all the device's rows would be
    // deleted.
    if (keeping.isEmpty())
        co_return;
    const std::weak_ptr<const bool> alive = m_alive;
    // The deletes need both filters as much as the listing does: a path alone could also match
    // rows of another user or device.
    const auto ownRows = [&] {
        BackendQuery query(QStringLiteral("device_projects"));
        query.eq(QStringLiteral("user_id"), userId).eq(QStringLiteral("device_id"), m_deviceId);
        return query;
    };
    const std::optional<QJsonArray> listed = co_await answeredRows(
        m_client->select(ownRows().select(QStringLiteral("project_path"))), alive,
        [](const QString& problem) { logLine(QStringLiteral("device project prune failed: ") + problem); });
    if (!listed)
        co_return;
    QStringList stale;
    for (const QJsonValue& row : *listed) {
        const QJsonValue path = row.toObject().value(QLatin1String("project_path"));
        // A row whose path is missing or not a string is left in place.
        if (path.isString() && !keeping.contains(path.toString()))
            stale.append(path.toString());
    }
    for (const QString& path : std::as_const(stale)) {
        BackendQuery query = ownRows();
        query.eq(QStringLiteral("project_path"), path);
        const std::optional<BackendResponse> removed = co_await answered(
            m_client->remove(query), alive,
            [](const QString& why) { logLine(QStringLiteral("device project prune failed: ") + why); });
        // The first failed delete ends the prune; paths not reached are still in the table and
        // turn up in the next sync's listing.
        if (!removed)
            co_return;
    }
    if (!stale.isEmpty())
        logLine(QStringLiteral("device project sync pruned %1 stale project(s)").arg(stale.size()));
}

// ── Skills ───────────────────────────────────────────────────────────────────────────────────

QCoro::Task<> DeviceInventorySync::syncSkills()
{
    if (!m_client || m_deviceId.isEmpty())
        co_return;
    // The rows and the user id are read before the wait, on the main thread; the scan gets only a
    // copy of the paths.
    QStringList projectPaths = m_sessionRows.projectPaths();
    const std::optional<QString> userId = m_account.userId();
    projectPaths.removeDuplicates();
    const std::weak_ptr<const bool> alive = m_alive;
    auto scan = [projectPaths] { return skillCatalogue(projectPaths); };
    const QList<ScannedSkill> catalogue = co_await inBackground(std::move(scan));
    if (alive.expired())
        co_return;
    const size_t hash = qHashRange(catalogue.cbegin(), catalogue.cend());
    // The stored hash is absent until a first full write, so the first pass goes on to write even
    // an empty catalogue.
    if (m_lastSyncedSkillHash == hash)
        co_return;
    QJsonArray items;
    for (const ScannedSkill& skill : catalogue)
        items.append(skill.toJson());
    const QString deviceId = m_deviceId;
    // Either write failing leaves the hash where it was, so the next heartbeat sends both again.
    bool written = true;
    // Without a user id this write is skipped and `written` stays true, so the device row alone
    // settles the hash.
    if (userId && !userId->isEmpty()) {
        const QString procedure = QStringLiteral("sync_agent_custom_items");
        const QJsonObject params{{"p_user_id", *userId}, {"p_device_id", deviceId}, {"p_items", items}};
        const BackendResponse stored = co_await m_client->rpc(procedure, params);
        if (alive.expired())
            co_return;
        // A failed RPC does not stop the device row from being written; it only keeps the hash
        // from being stored at the end.
        written = stored.ok();
    }
    BackendQuery deviceRow(QStringLiteral("paired_devices"));
    deviceRow.eq(QStringLiteral("device_id"), deviceId);
    const QJsonObject skills{{"skills", items}};
    const std::optional<BackendResponse> updated = co_await answered(
        m_client->update(deviceRow, skills), alive,
        [](const QString& why) { Log::console(lcBackend, "Vestibrook", QStringLiteral("syncSkills failed: ") + why); });
    if (!updated)
        co_return;
    if (written)
        m_lastSyncedSkillHash = hash;
}
