#pragma once

#include <QByteArray>

#include <algorithm>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/// Sends one line over a fresh connection to the hook-event socket, as each hook script does.
inline void sendHookLine(const QByteArray& socketPath, const QByteArray& line)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.constData(), std::min(size_t(socketPath.size()), sizeof address.sun_path - 1));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        (void)!::send(fd, line.constData(), size_t(line.size()), MSG_NOSIGNAL);
    ::close(fd);
}
