/*
 * Hands project and skill syncs to the device inventory: projects are skipped without an account
 * id, skills without a backend client.
 */
#include "backend/BackendMirrorPrivate.h"

#include "backend/DeviceInventorySync.h"

QCoro::Task<> BackendMirror::syncDeviceProjects(QList<ConversationReader::ConversationInfo> conversations,
                                                   bool includeInventory, bool force)
{
    const std::optional<QString> userId = d->mirrorUserId();
    if (!userId)
        co_return;
    co_await d->m_deviceInventory->syncDeviceProjects(*userId, std::move(conversations), includeInventory, force);
}

QCoro::Task<> BackendMirror::syncSkills()
{
    if (!d->m_client)
        co_return;
    QStringList projectPaths = d->m_sessionRows.projectPaths();
    // Can be empty; unlike the project sync, this one passes the optional on as it is.
    std::optional<QString> userId = cachedUserId();
    co_await d->m_deviceInventory->syncSkills(std::move(userId), std::move(projectPaths));
}
