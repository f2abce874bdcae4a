/*
 * Hands the mirror task its own copy of the record, so the caller's may go.
 */
#include "session/MirrorTasks.h"

#include "session/SessionServices.h"

void MirrorTasks::syncSessionNow(const ConversationReader::ConversationInfo& record)
{
    startMirrorTask([record](SessionMirror& mirror) { mirror.syncSessionImmediately(record); });
}
