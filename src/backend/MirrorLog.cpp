#include "backend/MirrorLog.h"

#include "backend/BackendRows.h"
#include "platform/Log.h"

void MirrorSupport::log(const QString& message)
{
    Log::console(lcBackend, "Vestibrook", message);
}

void MirrorSupport::appendSyncLog(const QString& message)
{
    // One write per line, so lines of concurrent writers never interleave; a failure is the
    // trail's own loss and never the caller's.
    (void)Log::appendRuntimeLine(QStringLiteral("vestibrook-sync.log"),
                                 BackendRows::timestampText(QDateTime::currentDateTimeUtc()) + QLatin1Char(' ') + message);
}

bool MirrorSupport::isFinishedState(const QString& state)
{
    return state == QLatin1String("completed") || state == QLatin1String("idle");
}
