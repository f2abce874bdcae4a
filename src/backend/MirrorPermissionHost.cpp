/*
 * Hands each call of the permission publisher and intake to the mirror, which owns the state; this
 * object holds nothing but a reference, so the mirror must outlive it.
 */
#include "backend/MirrorPermissionHost.h"

#include "backend/BackendMirrorPrivate.h"

MirrorPermissionHost::MirrorPermissionHost(BackendMirrorPrivate& mirror) : m_mirror(mirror) {}

SessionRow MirrorPermissionHost::sessionRow(const ConversationReader::ConversationInfo& conversation,
                                            const QString& userId)
{
    return m_mirror.buildMirrorRow(conversation, userId, std::nullopt);
}

void MirrorPermissionHost::commitSessionRow(const SessionRow& row)
{
    (void)m_mirror.prepareSessionUploadCommit(row);
}

QCoro::Task<> MirrorPermissionHost::refreshLiveActivity(bool force)
{
    // The mirror's task is returned as it is, so this function is no coroutine itself.
    return m_mirror.q.pushLiveActivityActive(force);
}

QCoro::Task<> MirrorPermissionHost::showResolvedLiveActivity(QString sessionId)
{
    return m_mirror.m_liveActivity->pushAfterPermissionResolved(std::move(sessionId));
}

void MirrorPermissionHost::permissionSettled(const QString& sessionId)
{
    m_mirror.m_commands->drainAfterPermission(sessionId);
}
