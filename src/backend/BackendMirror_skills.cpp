/*
 * Publishes the catalogue of skills and commands to the backend when it has changed. The project
 * paths come from the last uploaded sessions, the scan runs in the background, and a hash of the
 * sorted result is compared with that of the last successful sync. A changed catalogue goes to the
 * user's items by a remote procedure, if a user is known, and then to the device's row. The new
 * hash is stored last, once the attempted writes have succeeded.
 */
#include "backend/BackendMirrorPrivate.h"

#include "agents/SkillScanner.h"
#include "backend/BackendClient.h"
#include "platform/Log.h"
#include "usage/UsageHttp.h"

#include <QJsonArray>

namespace {

/// The enabled agents' items, agent-wide and for `projectPaths`, with the built-in pickers, in
/// the order the phone lists them.
QList<ScannedSkill> skillCatalogue(const QStringList& projectPaths)
{
    QList<ScannedSkill> catalogue = SkillScanner::scanAllSkills(projectPaths);
    catalogue.append(SkillScanner::builtinCommandSkills());
    // The sort also serves the change check: qHashRange depends on order, so the same items in
    // another order would look like a change.
    BackendMirror::sortScannedSkills(catalogue);
    return catalogue;
}

}  // namespace

QCoro::Task<> BackendMirror::syncSkills()
{
    if (!d->m_client || d->m_environment.deviceId.isEmpty())
        co_return;
    QStringList projectPaths;
    std::optional<QString> userId;
    {
        // The lock covers just the copying and is released before the first co_await, so it is
        // never held across a suspension.
        std::lock_guard guard(d->m_stateLock);
        for (const SessionRow& row : std::as_const(d->m_state.lastUploadedSessions))
            if (row.projectPath)
                projectPaths.append(*row.projectPath);
        userId = d->m_state.cachedUserId;
    }
    projectPaths.removeDuplicates();
    const QPointer<BackendMirror> alive(this);
    // The lambda owns a copy of the paths, so the background scan touches no member of the mirror.
    auto scan = [projectPaths] { return skillCatalogue(projectPaths); };
    const QList<ScannedSkill> catalogue = co_await inBackground(std::move(scan));
    if (!alive)
        co_return;
    const size_t hash = qHashRange(catalogue.cbegin(), catalogue.cend());
    if (d->m_lastSyncedSkillHash == hash)
        co_return;
    QJsonArray items;
    for (const ScannedSkill& skill : catalogue)
        items.append(skill.toJson());
    const QString deviceId = d->m_environment.deviceId;
    // Either write failing leaves the hash where it was, so the next heartbeat sends both again.
    bool written = true;
    // Without a user the procedure is skipped and written stays true, so the device row alone
    // decides whether the hash is stored.
    if (userId && !userId->isEmpty()) {
        const QString procedure = QStringLiteral("sync_agent_custom_items");
        const QJsonObject params{{"p_user_id", *userId}, {"p_device_id", deviceId}, {"p_items", items}};
        const BackendResponse stored = co_await d->m_client->rpc(procedure, params);
        if (!alive)
            co_return;
        written = stored.ok();
    }
    BackendQuery deviceRow(QStringLiteral("paired_devices"));
    deviceRow.eq(QStringLiteral("device_id"), deviceId);
    const QJsonObject skills{{"skills", items}};
    const BackendResponse updated = co_await d->m_client->update(deviceRow, skills);
    if (!alive)
        co_return;
    if (!updated.ok()) {
        Log::console(lcBackend, "Vestibrook", QStringLiteral("syncSkills failed: ") + updated.error->description());
        co_return;
    }
    if (written)
        d->m_lastSyncedSkillHash = hash;
}
