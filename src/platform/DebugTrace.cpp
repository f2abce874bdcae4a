#include "platform/DebugTrace.h"

#include "platform/Log.h"
#include "platform/Paths.h"

#include <QFile>

#include <cstdio>
#include <mutex>
#include <sys/stat.h>

namespace DebugTrace {
namespace {

// Rotation is a check then a rename; two threads must not both rotate.
std::mutex g_rotationMutex;

void rotateIfFull(const QString& path, qint64 incoming, qint64 cap)
{
    struct stat st {};
    const QByteArray encoded = QFile::encodeName(path);
    if (::lstat(encoded.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return;
    if (st.st_size + incoming > cap)
        std::rename(encoded.constData(), QFile::encodeName(path + QLatin1String(".1")).constData());
}

}  // namespace

QString formatLine(const QDateTime& time, const QString& message)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QLatin1String(" +0000: ") +
           Log::escapeControlCharacters(message);
}

bool append(const QString& path, const QString& message, qint64 cap)
{
    const QString line = formatLine(QDateTime::currentDateTimeUtc(), message);
    std::lock_guard lock(g_rotationMutex);
    rotateIfFull(path, line.toUtf8().size() + 1, cap);
    return Log::appendLine(path, line);
}

}  // namespace DebugTrace

void debugLog(const QString& message)
{
    if (const auto path = Paths::runtimeFile(DebugTrace::fileName))
        DebugTrace::append(*path, message);
}
