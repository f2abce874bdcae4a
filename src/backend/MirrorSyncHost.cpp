#include "backend/MirrorSyncHost.h"

#include "backend/BackendMirror.h"

MirrorSyncHost::MirrorSyncHost(BackendMirror& mirror) : m_mirror(mirror) {}

std::optional<QString> MirrorSyncHost::takeDispatchedCommand(const QString& sessionId, const QString& prompt)
{
    return m_mirror.takeDispatchedCommand(sessionId, prompt);
}

QCoro::Task<> MirrorSyncHost::syncDeviceProjects(QList<ConversationReader::ConversationInfo> conversations)
{
    return m_mirror.syncDeviceProjects(std::move(conversations), true, false);
}
