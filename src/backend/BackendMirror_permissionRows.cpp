// The account's `permissions` rows are PermissionRows'; the mirror hands its callers through.
#include "backend/BackendMirrorPrivate.h"

// An ordinary function, not a coroutine: it returns the task of `m_permissionRows` unchanged.
// Nothing of the mirror runs when that task resumes, so no check that the mirror is still alive is
// needed in these forwarders. An `co_await` added here would change that.
QCoro::Task<bool> BackendMirror::hasMatchingPendingPermissionRow(QString sessionId, QString tool,
                                                                 std::optional<QString> description)
{
    return d->m_permissionRows.hasMatchingPendingPermissionRow(std::move(sessionId), std::move(tool),
                                                               std::move(description));
}

QCoro::Task<bool> BackendMirror::hasPendingPermissionRows(QString sessionId)
{
    return d->m_permissionRows.hasPendingPermissionRows(std::move(sessionId));
}

QCoro::Task<QList<PendingPermissionRecord>> BackendMirror::checkPendingPermissions()
{
    return d->m_permissionRows.checkPendingPermissions();
}

// For callers that know the request but not its row id; `markSinglePermissionConsumed` below takes
// the id itself.
QCoro::Task<> BackendMirror::markSinglePermissionConsumedByDedup(QString sessionId, QString tool,
                                                                 std::optional<QString> description, QString status)
{
    return d->m_permissionRows.markSinglePermissionConsumedByDedup(std::move(sessionId), std::move(tool),
                                                                   std::move(description), std::move(status));
}

QCoro::Task<> BackendMirror::markSinglePermissionConsumed(qint64 rowId, QString status)
{
    return d->m_permissionRows.markSinglePermissionConsumed(rowId, std::move(status));
}

QCoro::Task<> BackendMirror::markPermissionsConsumedForSession(QString sessionId, QString status)
{
    return d->m_permissionRows.markPermissionsConsumedForSession(std::move(sessionId), std::move(status));
}

// The window is in seconds and may be fractional, while `cleanupStalePermissions` takes whole
// seconds. The publisher passes 3.0 after inserting a Codex row.
QCoro::Task<> BackendMirror::consumeOlderPermissionBatchRows(QString sessionId, double windowSecs)
{
    return d->m_permissionRows.consumeOlderPermissionBatchRows(std::move(sessionId), windowSecs);
}

// As a set, the argument names each session once, however often the caller came across it.
QCoro::Task<> BackendMirror::consumeResolvedSessionPermissionRows(QSet<QString> sessionIds)
{
    return d->m_permissionRows.consumeResolvedSessionPermissionRows(std::move(sessionIds));
}

// The row id is optional because a request can be discarded before it has a row:
// `syncPermissionToRemote` passes none and gives only the session and the description.
QCoro::Task<> BackendMirror::discardAskUserQuestionPermission(QString sessionId, std::optional<qint64> rowId,
                                                              std::optional<QString> description)
{
    return d->m_permissionRows.discardAskUserQuestionPermission(std::move(sessionId), rowId, std::move(description));
}

// The caller names the status it expects the row to have, along with the id, so both have to be
// remembered from when the row was consumed.
QCoro::Task<> BackendMirror::restorePermissionPending(qint64 rowId, QString expectedStatus)
{
    return d->m_permissionRows.restorePermissionPending(rowId, std::move(expectedStatus));
}

QCoro::Task<> BackendMirror::clearResolvedPermissionSessionState(QString sessionId)
{
    return d->m_permissionRows.clearResolvedPermissionSessionState(std::move(sessionId));
}

QCoro::Task<> BackendMirror::cleanupStalePermissions(qint64 olderThanSecs)
{
    return d->m_permissionRows.cleanupStalePermissions(olderThanSecs);
}
