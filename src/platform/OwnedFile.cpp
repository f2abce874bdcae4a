/*
 * Opens and reads files only after checking what was really opened: a regular file, within a size
 * limit and, for read(), owned by this user. Each public function picks its flags, owner rule and
 * limit and goes through openCheckedDescriptor(), either taking the bare descriptor or having it
 * wrapped in a QFile.
 */
#include "platform/OwnedFile.h"

#include "platform/FileWindow.h"
#include "platform/HeldFolders.h"

#include <QFile>

#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace OwnedFile {
namespace {

enum class Owner { anyone, thisUser };

// O_NONBLOCK makes open() of a FIFO return at once; fstat then refuses it. -1 when refused.
int openCheckedDescriptor(const QString& path, int extraFlags, Owner owner, qint64 maxBytes, qint64& size)
{
    const LocatedPath located(path);
    int fd = ::openat(located.folder(), located.path(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | extraFlags);
    // Only a file's owner may leave its access time alone.
    if (fd < 0 && errno == EPERM && (extraFlags & O_NOATIME) != 0)
        fd = ::openat(located.folder(), located.path(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (extraFlags & ~O_NOATIME));
    if (fd < 0)
        return -1;
    // The checks look at the open descriptor, not the path, so replacing the file at that path
    // afterwards cannot change what was checked.
    struct stat info {};
    const bool wanted = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)
                        && (owner == Owner::anyone || info.st_uid == ::getuid()) && info.st_size <= maxBytes;
    if (!wanted) {
        ::close(fd);
        return -1;
    }
    // Set only on success, and true only for the moment of opening: the file may grow later.
    size = info.st_size;
    return fd;
}

bool openChecked(QFile& file, const QString& path, int extraFlags, Owner owner, qint64 maxBytes)
{
    qint64 size = 0;
    const int fd = openCheckedDescriptor(path, extraFlags, owner, maxBytes, size);
    if (fd < 0)
        return false;
    // From here the QFile owns the descriptor and closes it; if open() fails, it is still ours to
    // close.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

std::optional<QByteArray> readOpened(QFile& file, qint64 maxBytes)
{
    // The limit is passed again because the file can grow after its size was checked.
    QByteArray content = FileWindow::readUpTo(file, maxBytes);
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return content;
}

}  // namespace

bool openRegular(QFile& file, const QString& path)
{
    return openChecked(file, path, 0, Owner::anyone, std::numeric_limits<qint64>::max());
}

// The caller owns the returned descriptor and must close it.
int openRegularDescriptor(const QString& path, qint64& size)
{
    // A transcript is read again after each write; with its access time kept, each such read
    // would also write the inode.
    return openCheckedDescriptor(path, O_NOATIME, Owner::anyone, std::numeric_limits<qint64>::max(), size);
}

std::optional<QByteArray> readRegular(const QString& path, qint64 maxBytes)
{
    QFile file;
    if (!openChecked(file, path, 0, Owner::anyone, maxBytes))
        return std::nullopt;
    return readOpened(file, maxBytes);
}

std::optional<QByteArray> read(const QString& path, qint64 maxBytes)
{
    QFile file;
    // O_NOFOLLOW refuses a symbolic link only as the last part of the path.
    if (!openChecked(file, path, O_NOFOLLOW, Owner::thisUser, maxBytes))
        return std::nullopt;
    return readOpened(file, maxBytes);
}

}  // namespace OwnedFile
