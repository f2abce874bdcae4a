/*
 * Finds the current user's tmux server sockets by deriving the per-user directory from the
 * environment and listing it, keeping only entries whose type and owner fit.
 */
#include "platform/TmuxSockets.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace TmuxSockets {

namespace {

bool isPrivateDirectory(const QString& path)
{
    // lstat does not follow links, so a symbolic link fails the test, as does a missing path. Mode
    // 0700 passes; 0750 does not.
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode)
           && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool isUserSocket(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISSOCK(st.st_mode)
           && st.st_uid == ::geteuid();
}

}  // namespace

QString socketDirectory(const QProcessEnvironment& environment)
{
    QString base = environment.value(QStringLiteral("TMUX_TMPDIR"));
    // For user 1000 the default gives /tmp/tmux-1000.
    if (base.isEmpty())
        base = QStringLiteral("/tmp");
    return QDir::cleanPath(base) + QStringLiteral("/tmux-") + QString::number(::geteuid());
}

QStringList serverSockets(const QString& socketDirectory)
{
    if (!isPrivateDirectory(socketDirectory))
        return {};
    QStringList sockets;
    const QDir dir(socketDirectory);
    // Sockets are listed only with QDir::System.
    for (const QString& name : dir.entryList(QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString path = dir.filePath(name);
        if (isUserSocket(path))
            sockets.append(path);
    }
    return sockets;
}

}  // namespace TmuxSockets
