/*
 * Talks to a Unix stream socket as one client, with plain blocking system calls. sendPieces() gets
 * its descriptor from connectTo(), pushes each piece through sendAll() and closes it again. A
 * caller that uses connectTo() directly owns the descriptor and has to close it.
 */
#include "support/UnixSocketClient.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace UnixSocketClient {

int connectTo(const QString& socketPath)
{
    const QByteArray path = QFile::encodeName(socketPath);
    sockaddr_un address{};
    // A path exactly as long as sun_path is refused too, so the zeroed address keeps a terminating
    // NUL after the copied bytes.
    if (size_t(path.size()) >= sizeof address.sun_path)
        return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void sendAll(int fd, const QByteArray& bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would end the whole test process. A short write goes on at `sent`.
        const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += n;
    }
}

void sendPieces(const QString& socketPath, const QList<QByteArray>& pieces, std::chrono::milliseconds pause)
{
    const int fd = connectTo(socketPath);
    ASSERT_GE(fd, 0) << "nothing listens at " << socketPath.toStdString();
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        if (i > 0)
            std::this_thread::sleep_for(pause);
        sendAll(fd, pieces.at(i));
    }
    ::close(fd);
}

}  // namespace UnixSocketClient
