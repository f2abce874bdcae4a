/*
 * Connects to the app's Unix socket and exchanges newline-terminated text over it. All connecting
 * happens in the constructor, so an object that comes out closed stays closed. Sending writes
 * straight to the descriptor, while reading gathers bytes in a buffer that lives on between calls
 * and gives out one line at a time. Throughout, an `m_fd` of -1 means closed.
 */
#include "hookhelper/AppConnection.h"

#include "hookhelper/HookLog.h"
#include "hookhelper/RuntimeDir.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int kSendTimeoutSeconds = 2;
constexpr long kRetryPauseNanoseconds = 5'000'000;

int connectOnce(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // On Linux the send timeout also bounds connect() on a Unix socket, so it is set first; a
    // backlog that stays full then ends in EAGAIN instead of an endless wait.
    const timeval timeout{kSendTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave at least one byte of sun_path free: the zeroed address supplies the
    // terminator, as the copy below leaves it out.
    if (path.size() >= sizeof address.sun_path) {
        ::close(fd);
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return fd;
    // close() may change errno, and the constructor decides by it whether to try again.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}

}  // namespace

AppConnection::AppConnection(const std::string& runtimeDir, const HookLog& log) : m_log(log)
{
    if (!RuntimeDir::isPrivate(runtimeDir)) {
        m_log("socket skipped: runtime folder missing or not private");
        return;
    }
    const std::string path = runtimeDir + "/vestibrook.sock";
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        m_log("socket skipped: the app is not running");
        return;
    }
    for (int attempt = 1; attempt <= 2; ++attempt) {
        m_fd = connectOnce(path);
        if (m_fd >= 0)
            return;
        const int error = errno;
        m_log("socket attempt " + std::to_string(attempt) + " FAIL " + std::strerror(error));
        if (error != ECONNREFUSED && error != EAGAIN)
            return;
        if (attempt == 1) {
            const timespec pause{0, kRetryPauseNanoseconds};
            ::nanosleep(&pause, nullptr);
        }
    }
}

AppConnection::~AppConnection()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool AppConnection::send(std::string_view bytes)
{
    while (!bytes.empty() && m_fd >= 0) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; otherwise SIGPIPE would by
        // default end the process.
        const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            m_log(std::string("socket send FAIL ") + std::strerror(errno));
            return false;
        }
        bytes.remove_prefix(std::size_t(n));
    }
    if (m_fd < 0)
        return false;
    m_log("socket OK");
    return true;
}

AppConnection::Read AppConnection::readLine(std::string& line, int timeoutMs)
{
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        // Buffered lines go out before the descriptor or the clock is looked at, so lines that
        // arrived ahead of a hang-up are still delivered.
        if (const std::size_t end = m_buffer.find('\n'); end != std::string::npos) {
            line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            return Read::Line;
        }
        if (m_fd < 0)
            return Read::Closed;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative: from 1.9 s to 2.1 s gives 1000 - 800 = 200 ms.
        const long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
        if (elapsed >= timeoutMs)
            return Read::TimedOut;
        pollfd ready{m_fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, int(timeoutMs - elapsed));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled == 0)
            return Read::TimedOut;
        char chunk[4096];
        const ssize_t n = polled > 0 ? ::recv(m_fd, chunk, sizeof chunk, 0) : -1;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(m_fd);
            m_fd = -1;
            return Read::Closed;
        }
        m_buffer.append(chunk, std::size_t(n));
    }
}
