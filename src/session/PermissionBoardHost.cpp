/*
 * Hands a session's published record to the mirror for an immediate sync, or does nothing when
 * none is listed.
 */
#include "session/PermissionBoardHost.h"

#include "session/SessionServices.h"

void PermissionBoardHost::syncListedSessionNow(const QString& sessionId)
{
    if (auto listed = hookConversation(sessionId))
        startMirrorTask([record = *std::move(listed)](SessionMirror& mirror) { mirror.syncSessionImmediately(record); });
}
