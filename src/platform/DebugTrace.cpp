/*
 * Builds one dated, escaped line per message and leaves the file work to Log; without a runtime
 * path the message is dropped.
 */
#include "platform/DebugTrace.h"

#include "platform/Log.h"
#include "platform/Paths.h"

namespace DebugTrace {

QString formatLine(const QDateTime& time, const QString& message)
{
    // The zone is a fixed text, so the time must be UTC first.
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QLatin1String(" +0000: ") +
           Log::escapeControlCharacters(message);
}

bool append(const QString& path, const QString& message, qint64 cap)
{
    return Log::appendLineRotating(path, formatLine(QDateTime::currentDateTimeUtc(), message), cap);
}

}  // namespace DebugTrace

void debugLog(const QString& message)
{
    if (const auto path = Paths::runtimeFile(DebugTrace::fileName))
        DebugTrace::append(*path, message);
}
