/*
 * Takes a non-blocking exclusive flock on a file and keeps its descriptor open for as long as the
 * lock is to last. The outcome is settled in the constructor: acquire stores the descriptor only
 * on success, and otherwise records the holder's pid or an error and closes the file.
 */
#include "platform/InstanceLock.h"

#include "platform/Paths.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

std::optional<qint64> readPid(int fd)
{
    char buffer[32] = {};
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0)
        return std::nullopt;
    bool ok = false;
    // The line feed writePid adds is trimmed first, so "1234\n" gives 1234; text that is no
    // number, zero or a negative number gives no pid.
    const qint64 pid = QByteArray(buffer, n).trimmed().toLongLong(&ok);
    return ok && pid > 0 ? std::optional(pid) : std::nullopt;
}

// The pid is only there to name the holder in the second start's message.
void writePid(int fd)
{
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(fd, 0) == 0)
        (void)::pwrite(fd, pid.constData(), size_t(pid.size()), 0);
}

}  // namespace

InstanceLock::InstanceLock()
{
    const auto path = Paths::runtimeFile(QStringLiteral("vestibrook.lock"));
    if (path)
        acquire(*path);
    else
        m_error = QStringLiteral("no private runtime directory");
}

InstanceLock::InstanceLock(const QString& path)
{
    acquire(path);
}

InstanceLock::~InstanceLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void InstanceLock::acquire(const QString& path)
{
    // Close-on-exec: a child that outlived the app would otherwise keep holding the lock.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        m_error = QStringLiteral("cannot open %1: %2").arg(path, systemError());
        return;
    }
    int result = 0;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        // Written only once the lock is held, so a start that loses leaves the holder's pid in
        // place.
        writePid(fd);
        m_fd = fd;
        m_state = State::held;
        return;
    }
    // Closing this descriptor below does not release the holder's lock, which belongs to the
    // holder's own open of the file.
    if (errno == EWOULDBLOCK) {
        m_state = State::heldElsewhere;
        m_holderPid = readPid(fd);
    } else {
        m_error = QStringLiteral("cannot lock %1: %2").arg(path, systemError());
    }
    ::close(fd);
}
