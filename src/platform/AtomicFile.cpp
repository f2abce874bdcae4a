#include "platform/AtomicFile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace AtomicFile {
namespace {

QString resolvedTarget(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isSymLink())
        return path;
    const QString canonical = info.canonicalFilePath();
    // A dangling link: write where it points, so the link starts working.
    return canonical.isEmpty() ? info.symLinkTarget() : canonical;
}

}  // namespace

bool writeAll(int fd, const QByteArray& content)
{
    qsizetype written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + written, size_t(content.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += n;
    }
    return true;
}

bool write(const QString& path, const QByteArray& content, std::optional<mode_t> mode)
{
    const QByteArray target = QFile::encodeName(resolvedTarget(path));
    struct stat st {};
    const bool exists = ::stat(target.constData(), &st) == 0;
    // The rename would replace a file the user made read-only, or another user's file, as if
    // it were writable: such a file is left as it is.
    if (exists && (st.st_uid != ::getuid() || (st.st_mode & S_IWUSR) == 0)) {
        errno = EACCES;
        return false;
    }
    if (!mode)
        mode = exists ? (st.st_mode & 07777) : mode_t(0644);

    QByteArray temp = target + ".vbtmp-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600
    if (fd < 0)
        return false;
    const bool ok = writeAll(fd, content) && ::fchmod(fd, *mode) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temp.constData(), target.constData()) != 0) {
        ::unlink(temp.constData());
        return false;
    }
    return true;
}

int removeLeftovers(const QString& folder, std::chrono::seconds minimumAge)
{
    const QStringList names =
        QDir(folder).entryList({QStringLiteral("*.vbtmp-*")}, QDir::Files | QDir::Hidden | QDir::System);
    const qint64 newest = QDateTime::currentSecsSinceEpoch() - minimumAge.count();
    int removed = 0;
    for (const QString& name : names) {
        const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + name);
        struct stat st {};
        if (::lstat(path.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
            st.st_mtime <= newest && ::unlink(path.constData()) == 0)
            ++removed;
    }
    return removed;
}

bool writePrivate(const QString& path, const QByteArray& content)
{
    const QByteArray target = QFile::encodeName(path);
    const QByteArray temp = target + ".vbtmp-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = writeAll(fd, content) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temp.constData(), target.constData()) != 0) {
        ::unlink(temp.constData());
        return false;
    }
    return true;
}

}  // namespace AtomicFile
