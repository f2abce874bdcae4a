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

void unlinkKeepingErrno(const QByteArray& path)
{
    const int saved = errno;
    ::unlink(path.constData());
    errno = saved;
}

// The whole file, or nothing with errno saying why.
std::optional<QByteArray> readAll(const QByteArray& path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    QByteArray content;
    char buffer[16 * 1024];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        content.append(buffer, n);
    }
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return n == 0 ? std::optional(content) : std::nullopt;
}

bool holds(const QByteArray& path, const QByteArray& content)
{
    const auto now = readAll(path);
    return now && *now == content;
}

// A temporary file beside `target` holding `content` with its final mode; empty (errno set)
// on failure.
QByteArray preparedTemporary(const QByteArray& target, std::optional<mode_t> mode, const QByteArray& content)
{
    struct stat st {};
    const bool exists = ::stat(target.constData(), &st) == 0;
    // The rename would replace a file the user made read-only, or another user's file, as if
    // it were writable: such a file is left as it is.
    if (exists && (st.st_uid != ::getuid() || (st.st_mode & S_IWUSR) == 0)) {
        errno = EACCES;
        return {};
    }
    if (!mode)
        mode = exists ? (st.st_mode & 07777) : mode_t(0644);

    QByteArray temp = target + ".vbtmp-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600
    if (fd < 0)
        return {};
    const bool ok = writeAll(fd, content) && ::fchmod(fd, *mode) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        unlinkKeepingErrno(temp);
        return {};
    }
    return temp;
}

// A file that appeared since the snapshot is someone's edit, never replaced.
Replacement createUnlessPresent(const QByteArray& temp, const QByteArray& target)
{
    int result = ::renameat2(AT_FDCWD, temp.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE);
    if (result != 0 && errno == EINVAL)  // a file system without it
        result = ::link(temp.constData(), target.constData());
    if (result == 0)
        return Replacement::Replaced;
    return errno == EEXIST ? Replacement::Changed : Replacement::Failed;
}

// The check before the swap keeps the common case cheap; the check of what the swap took out
// catches an edit that came in between, which is then put back.
Replacement replaceIfHolding(const QByteArray& temp, const QByteArray& target, const QByteArray& expected)
{
    if (!holds(target, expected))
        return Replacement::Changed;
    if (::renameat2(AT_FDCWD, temp.constData(), AT_FDCWD, target.constData(), RENAME_EXCHANGE) != 0) {
        if (errno != EINVAL)
            return Replacement::Failed;
        // A file system that cannot swap two names: the check above is all there is.
        return ::rename(temp.constData(), target.constData()) == 0 ? Replacement::Replaced : Replacement::Failed;
    }
    if (holds(temp, expected))
        return Replacement::Replaced;
    ::rename(temp.constData(), target.constData());
    return Replacement::Changed;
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
    const QByteArray temp = preparedTemporary(target, mode, content);
    if (temp.isEmpty())
        return false;
    if (::rename(temp.constData(), target.constData()) != 0) {
        unlinkKeepingErrno(temp);
        return false;
    }
    return true;
}

std::optional<Snapshot> snapshot(const QString& path)
{
    if (const auto content = readAll(QFile::encodeName(resolvedTarget(path))))
        return Snapshot{.exists = true, .content = *content};
    if (errno == ENOENT)
        return Snapshot{};
    return std::nullopt;
}

Replacement replaceIfUnchanged(const QString& path, const Snapshot& expected, const QByteArray& content)
{
    const QByteArray target = QFile::encodeName(resolvedTarget(path));
    const QByteArray temp = preparedTemporary(target, std::nullopt, content);
    if (temp.isEmpty())
        return Replacement::Failed;
    const Replacement result =
        expected.exists ? replaceIfHolding(temp, target, expected.content) : createUnlessPresent(temp, target);
    // The unused temporary file, or the file that the swap replaced.
    unlinkKeepingErrno(temp);
    return result;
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
