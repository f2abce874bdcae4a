#include "session/IslandViewModel.h"

#include "session/PendingPermissions.h"
#include "session/SessionListModels.h"

const QList<PermissionInfo>& IslandViewModel::pendingPermissions() const
{
    return m_pendingPermissions->rows();
}

QAbstractListModel* IslandViewModel::pendingPermissionsModel() const
{
    return m_pendingPermissions;
}

void IslandViewModel::setPendingPermissions(const QList<PermissionInfo>& cards)
{
    if (m_pendingPermissions->setRows(cards))
        emit pendingPermissionsChanged();
}

void IslandViewModel::appendPendingPermission(const PermissionInfo& permission)
{
    setPendingPermissions(pendingPermissions() + QList<PermissionInfo>{permission});
}

void IslandViewModel::removeSessionPermissions(const QString& sessionId)
{
    setPendingPermissions(withoutPermissions(
        pendingPermissions(), [&](const PermissionInfo& card) { return card.sessionId == sessionId; }));
}

void IslandViewModel::removeMatchingPermissions(const QString& sessionId, const QString& dedupKey, const QString& tool,
                                                const QString& description)
{
    setPendingPermissions(
        withoutPermissions(pendingPermissions(), matchingSessionPermissions(sessionId, dedupKey, tool, description)));
}

void IslandViewModel::removeSessionToolPermissions(const QString& sessionId, const QString& tool)
{
    setPendingPermissions(withoutPermissions(pendingPermissions(), [&](const PermissionInfo& card) {
        return card.sessionId == sessionId && card.tool == tool;
    }));
}

void IslandViewModel::removeUnlistedCodexPermissions(const QString& sessionId, const QSet<QString>& listedKeys)
{
    auto keepInGrace = [checks = m_codexChecks](const PermissionInfo& card) {
        return checks && checks->shouldKeepCodexPermissionInGrace(card);
    };
    setPendingPermissions(
        withoutPermissions(pendingPermissions(), unlistedCodexPermissions(sessionId, listedKeys, keepInGrace)));
}
