#include "support/ScriptedSocketServer.h"

#include <QFile>
#include <QJsonDocument>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

bool ScriptedPeer::fill()
{
    char chunk[4096];
    const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
    if (n <= 0)
        return false;
    m_buffer.append(chunk, n);
    return true;
}

std::optional<QJsonObject> ScriptedPeer::readFrame()
{
    while (m_buffer.size() < 4)
        if (!fill())
            return std::nullopt;
    const quint32 length = qFromLittleEndian<quint32>(m_buffer.constData());
    while (m_buffer.size() < 4 + qsizetype(length))
        if (!fill())
            return std::nullopt;
    const QByteArray body = m_buffer.mid(4, length);
    m_buffer.remove(0, 4 + length);
    return QJsonDocument::fromJson(body).object();
}

void ScriptedPeer::writeFrame(const QJsonObject& body)
{
    const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
    QByteArray length(4, Qt::Uninitialized);
    qToLittleEndian(quint32(json.size()), length.data());
    writeRaw(length + json);
}

std::optional<QJsonObject> ScriptedPeer::readLine()
{
    while (!m_buffer.contains('\n'))
        if (!fill())
            return std::nullopt;
    const qsizetype end = m_buffer.indexOf('\n');
    const QByteArray line = m_buffer.left(end);
    m_buffer.remove(0, end + 1);
    return QJsonDocument::fromJson(line).object();
}

void ScriptedPeer::writeLine(const QJsonObject& body)
{
    writeRaw(QJsonDocument(body).toJson(QJsonDocument::Compact) + '\n');
}

void ScriptedPeer::writeRaw(const QByteArray& bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += n;
    }
}

ScriptedSocketServer::ScriptedSocketServer(const QString& socketPath, Script script)
    : m_path(socketPath), m_script(std::move(script))
{
    QFile::remove(socketPath);
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(socketPath);
    std::memcpy(address.sun_path, path.constData(), std::min(size_t(path.size()), sizeof address.sun_path - 1));
    ::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(m_listenFd, 16);
    (void)::pipe(m_stopPipe);
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

ScriptedSocketServer::~ScriptedSocketServer()
{
    (void)::write(m_stopPipe[1], "x", 1);
    m_acceptThread.join();
    {
        std::lock_guard lock(m_mutex);
        for (const int fd : m_fds)
            ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& thread : m_threads)
        thread.join();
    for (const int fd : m_fds)
        ::close(fd);
    ::close(m_listenFd);
    ::close(m_stopPipe[0]);
    ::close(m_stopPipe[1]);
    QFile::remove(m_path);
}

int ScriptedSocketServer::connections() const
{
    std::lock_guard lock(m_mutex);
    return int(m_fds.size());
}

void ScriptedSocketServer::acceptLoop()
{
    for (;;) {
        pollfd waiting[2] = {{m_listenFd, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        if (::poll(waiting, 2, -1) <= 0 || (waiting[1].revents & POLLIN))
            return;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard lock(m_mutex);
        m_fds.push_back(fd);
        m_threads.emplace_back([this, fd] {
            ScriptedPeer peer(fd);
            m_script(peer);
            ::shutdown(fd, SHUT_WR);
        });
    }
}
