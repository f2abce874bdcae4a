/*
 * Connects to a Unix stream socket after checking its path and owner, then writes whole messages
 * and reads frames or lines. The constructor does all the opening and keeps any failure in
 * `m_openStatus`, which later reads and writes return as long as there is no descriptor. Both read
 * methods draw on one buffer that `fill` tops up, so bytes past the current frame or line wait for
 * the next call, and the two can be mixed on one stream.
 */
#include "terminal/UnixStreamSocket.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr qsizetype chunkBytes = 64 * 1024;

// lstat doesn't follow links, so a symbolic link to a folder is refused. Mode 0755 passes; 0775
// fails on the group's write bit.
bool isPrivateFolder(const QByteArray& folder)
{
    struct stat st {};
    return ::lstat(folder.constData(), &st) == 0 && S_ISDIR(st.st_mode)
        && (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

timeval toTimeval(std::chrono::milliseconds timeout)
{
    // 2500 ms becomes 2 s and 500000 µs. Zero gives {0, 0}, which the socket options take as no
    // limit.
    return {time_t(timeout.count() / 1000), suseconds_t((timeout.count() % 1000) * 1000)};
}

bool UnixStreamSocket::isUserSocket(const QString& path, bool requirePrivateFolder)
{
    struct stat st {};
    const QByteArray encoded = QFile::encodeName(path);
    if (::lstat(encoded.constData(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    return !requirePrivateFolder || isPrivateFolder(QFile::encodeName(QFileInfo(path).absolutePath()));
}

// The overall deadline starts here, so connecting and writing use up time that later reads then
// lack.
UnixStreamSocket::UnixStreamSocket(const QString& path, const Options& options)
    : m_idleTimeout(options.idleTimeout), m_deadline(options.overallTimeout)
{
    const QByteArray encoded = QFile::encodeName(path);
    // Checked before the memcpy below: 103 bytes fit the 108 of `sun_path`, and the zeroed address
    // leaves a terminating zero.
    if (encoded.size() > maxPathBytes) {
        m_openStatus = Status::pathTooLong;
        return;
    }
    if (!isUserSocket(path, options.requirePrivateFolder)) {
        m_openStatus = Status::notUserSocket;
        return;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        m_error = errno;
        m_openStatus = Status::failed;
        return;
    }
    // The send time-out also bounds the connect of a Unix socket.
    const timeval limit = toTimeval(m_idleTimeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), socklen_t(sizeof address)) != 0) {
        m_error = errno;
        ::close(fd);
        m_openStatus = errno == EAGAIN ? Status::timedOut : Status::failed;
        return;
    }
    // Set only after a successful connect, so a negative `m_fd` means that `m_openStatus` holds
    // the reason.
    m_fd = fd;
}

UnixStreamSocket::~UnixStreamSocket()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QString UnixStreamSocket::errorText() const
{
    return QString::fromLocal8Bit(std::strerror(m_error));
}

UnixStreamSocket::Status UnixStreamSocket::writeAll(const QByteArray& bytes)
{
    if (m_fd < 0)
        return m_openStatus;
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into EPIPE instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A blocking socket reports its expired send time-out this way; some of the bytes may
        // already have gone out.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Status::timedOut;
        if (n <= 0) {
            m_error = n < 0 ? errno : EPIPE;
            return Status::failed;
        }
        sent += n;
    }
    return Status::ok;
}

// Appends the bytes of one successful recv to the buffer, however few; callers loop until they
// have enough.
UnixStreamSocket::Status UnixStreamSocket::fill()
{
    if (m_fd < 0)
        return m_openStatus;
    for (;;) {
        // Worked out anew each round, so interrupted waits can't outlast the deadline. With 500 ms
        // of it left and an idle time-out of 2000, the poll waits 500.
        const qint64 remaining = std::min<qint64>(m_deadline.remainingTime(), m_idleTimeout.count());
        if (remaining <= 0)
            return Status::timedOut;
        pollfd waiting{m_fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, int(remaining));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            m_error = errno;
            return Status::failed;
        }
        if (ready == 0)
            return Status::timedOut;
        char chunk[chunkBytes];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            m_error = errno;
            return Status::failed;
        }
        if (n == 0)
            return Status::closed;
        m_buffer.append(chunk, n);
        return Status::ok;
    }
}

// On failure `out` is untouched and the bytes read so far stay buffered.
UnixStreamSocket::Status UnixStreamSocket::readExactly(qsizetype count, QByteArray& out)
{
    while (m_buffer.size() < count) {
        if (const Status status = fill(); status != Status::ok)
            return status;
    }
    out = m_buffer.left(count);
    m_buffer.remove(0, count);
    return Status::ok;
}

UnixStreamSocket::Status UnixStreamSocket::readLine(qsizetype maxBytes, QByteArray& line)
{
    // Marks how far the buffer is known to hold no line feed, so each round scans only new bytes.
    qsizetype searched = 0;
    for (;;) {
        const qsizetype end = m_buffer.indexOf('\n', searched);
        if (end >= 0) {
            // With `maxBytes` 10, a line of 10 bytes passes and one of 11 doesn't; the refused
            // line stays in the buffer.
            if (end > maxBytes)
                return Status::tooLarge;
            line = m_buffer.left(end);
            m_buffer.remove(0, end + 1);
            return Status::ok;
        }
        // Exactly `maxBytes` without a line feed is still allowed, as the next byte may be the
        // line feed.
        if (m_buffer.size() > maxBytes)
            return Status::tooLarge;
        searched = m_buffer.size();
        if (const Status status = fill(); status != Status::ok)
            return status;
    }
}
