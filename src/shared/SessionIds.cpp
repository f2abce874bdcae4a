/*
 * Cuts session ids down to short keys; compactSessionId falls back on shortSessionId, which takes
 * the tail of a "session-" id because its first 8 characters are just that prefix.
 */
#include "shared/SessionIds.h"

#include "platform/TextUtil.h"

#include <QStringList>

namespace SessionIds {

QString logId(const QString& id)
{
    return TextUtil::firstCharacters(id, 8);
}

QString shortSessionId(const QString& id)
{
    if (id.startsWith(QLatin1String("session-")))
        return TextUtil::lastCharacters(id, 8);
    return TextUtil::firstCharacters(id, 8);
}

QString compactSessionId(const QString& id)
{
    const QStringList pieces = id.split(QLatin1Char('-'), Qt::SkipEmptyParts);
    if (pieces.size() >= 2)
        return pieces.at(1);
    return shortSessionId(id);
}

}  // namespace SessionIds
