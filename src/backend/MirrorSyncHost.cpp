/*
 * Forwards the sync collaborators' calls to the mirror and keeps no state but the reference, so
 * the mirror must outlive it.
 */
#include "backend/MirrorSyncHost.h"

#include "backend/BackendMirrorPrivate.h"

MirrorSyncHost::MirrorSyncHost(BackendMirrorPrivate& mirror) : m_mirror(mirror) {}

std::optional<QString> MirrorSyncHost::takeDispatchedCommand(const QString& sessionId, const QString& prompt)
{
    return m_mirror.m_dispatchedCommands.take(sessionId, prompt);
}

QCoro::Task<> MirrorSyncHost::syncDeviceProjects(QList<ConversationReader::ConversationInfo> conversations)
{
    return m_mirror.q.syncDeviceProjects(std::move(conversations), true, false);
}

QCoro::Task<> MirrorSyncHost::statusWritten()
{
    // The live activity is looked up at the call, so it must exist by the first status report.
    return m_mirror.m_liveActivity->pushActive(false);
}

QCoro::Task<> MirrorSyncHost::statusFailed(QString sessionId, QString state)
{
    return m_mirror.m_liveActivity->pushAfterFailedFinish(std::move(sessionId), std::move(state));
}
