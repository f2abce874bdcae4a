#include "backend/MirrorLog.h"

#include "platform/Log.h"
#include "platform/TextUtil.h"

void MirrorSupport::log(const QString& message)
{
    Log::console(lcBackend, "Vestibrook", message);
}

QString MirrorSupport::shortId(const QString& sessionId)
{
    return TextUtil::firstCharacters(sessionId, 8);
}

QString MirrorSupport::boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

bool MirrorSupport::isFinishedState(const QString& state)
{
    return state == QLatin1String("completed") || state == QLatin1String("idle");
}
