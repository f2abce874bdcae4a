/*
 * Plays the host with one thread that accepts connections and one more per connection, which cuts
 * the byte stream into lines, records each request and sends what replyTo() picks. The setters,
 * the getters and these threads share the canned answers and the records under m_mutex, so a test
 * may change an answer while clients are connected; it applies to requests handled afterwards. The
 * destructor stops the accept thread first, then the connections, and closes descriptors last.
 */
#include "support/FakeSupersetHost.h"

#include "support/TestJson.h"
#include "support/UnixSocketClient.h"

#include <QFile>
#include <QJsonDocument>

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

QJsonObject ok(const QJsonObject& payload = {})
{
    return {{QStringLiteral("ok"), true}, {QStringLiteral("payload"), payload}};
}

}  // namespace

FakeSupersetHost::FakeSupersetHost(const QString& socketPath, const QString& token)
    : m_path(socketPath), m_token(token)
{
    m_attachReply = ok({{QStringLiteral("snapshot"), QJsonObject{{QStringLiteral("snapshotAnsi"), QStringLiteral("screen")}}}});
    m_launchPid = 4242;
    // bind() fails on a path that exists, so a socket file left there has to go first.
    QFile::remove(socketPath);
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(socketPath);
    // Copies at most one byte less than the field holds; as the address starts zeroed, the path
    // stays null-terminated.
    std::memcpy(address.sun_path, path.constData(), std::min(size_t(path.size()), sizeof address.sun_path - 1));
    ::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(m_listenFd, 16);
    (void)::pipe(m_stopPipe);
    // Started last, because acceptLoop() polls both the listening socket and the stop pipe.
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

FakeSupersetHost::~FakeSupersetHost()
{
    (void)::write(m_stopPipe[1], "x", 1);
    // Once this thread has ended nothing adds connections, so the loops below can walk both lists
    // without the lock.
    m_acceptThread.join();
    {
        // The lock must be released before the joins: serve() takes it too, and a thread waiting
        // for it would never end.
        std::lock_guard lock(m_mutex);
        // Shutting down wakes a blocked recv(), which ends serve(). Closing waits until after the
        // joins, so no thread uses a descriptor number that was already given away.
        for (int fd : m_connectionFds)
            ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& connection : m_connections)
        connection.join();
    for (int fd : m_connectionFds)
        ::close(fd);
    ::close(m_listenFd);
    ::close(m_stopPipe[0]);
    ::close(m_stopPipe[1]);
    QFile::remove(m_path);
}

void FakeSupersetHost::acceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        // Waits without a time limit; the byte the destructor writes to the pipe ends the loop.
        if (::poll(fds, 2, -1) < 0 || fds[1].revents)
            return;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard lock(m_mutex);
        // The first connection is 0. Descriptors stay listed until destruction, so a number is not
        // used twice.
        const int connection = int(m_connectionFds.size());
        m_connectionFds.push_back(fd);
        m_connections.emplace_back([this, fd, connection] { serve(fd, connection); });
    }
}

void FakeSupersetHost::serve(int fd, int connection)
{
    // Holds the bytes of an unfinished line between reads: one recv() may bring half a request or
    // several.
    QByteArray buffer;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return;
        buffer.append(chunk, n);
        qsizetype end;
        while ((end = buffer.indexOf('\n')) >= 0) {
            const QJsonObject message = QJsonDocument::fromJson(buffer.left(end)).object();
            buffer.remove(0, end + 1);
            QList<QByteArray> pieces;
            {
                // Recording and choosing the reply share one lock, so the records follow the order
                // in which replies were chosen. Sending happens outside it, so the pause between
                // pieces holds up no other connection.
                std::lock_guard lock(m_mutex);
                m_requests.append({connection, message});
                pieces = replyTo(message);
            }
            // No pieces means hanging up without a reply. The descriptor is only shut down here,
            // since the destructor closes it.
            if (pieces.isEmpty()) {
                ::shutdown(fd, SHUT_RDWR);
                return;
            }
            for (qsizetype i = 0; i < pieces.size(); ++i) {
                if (i > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
                UnixSocketClient::sendAll(fd, pieces[i]);
            }
        }
    }
}

QList<QByteArray> FakeSupersetHost::replyTo(const QJsonObject& message)
{
    const QString type = message.value(QStringLiteral("type")).toString();
    // Raw replies come before everything else, even the token check; a "write" answered this way
    // is neither counted nor added to m_written.
    if (m_rawReplies.contains(type))
        return m_rawReplies.value(type);
    const QJsonObject payload = message.value(QStringLiteral("payload")).toObject();
    if (type == QLatin1String("hello"))
        return {line({{QStringLiteral("ok"), payload.value(QStringLiteral("token")).toString() == m_token}})};
    if (type == QLatin1String("listSessions"))
        return {line(ok({{QStringLiteral("sessions"), m_sessions}}))};
    if (type == QLatin1String("createOrAttach")) {
        // The request id alone tells a launch attach from a screen attach.
        if (message.value(QStringLiteral("id")).toString() == QLatin1String("vb_launch_create"))
            return {line(ok({{QStringLiteral("pid"), m_launchPid}}))};
        return m_attachReply ? QList<QByteArray>{line(*m_attachReply)} : QList<QByteArray>{};
    }
    if (type == QLatin1String("write")) {
        // After failWritesFrom(2), writes 0 and 1 are accepted and all later ones refused. The
        // count runs over all connections and includes refused writes.
        const bool accepted = !m_failWritesFrom || m_writes < *m_failWritesFrom;
        ++m_writes;
        if (accepted)
            m_written.append(payload.value(QStringLiteral("data")).toString());
        return {line({{QStringLiteral("ok"), accepted}})};
    }
    return {line(ok())};
}

void FakeSupersetHost::setSessions(const QJsonArray& sessions)
{
    std::lock_guard lock(m_mutex);
    m_sessions = sessions;
}

void FakeSupersetHost::setAttachReply(const std::optional<QJsonObject>& reply)
{
    std::lock_guard lock(m_mutex);
    m_attachReply = reply;
}

void FakeSupersetHost::setLaunchPid(const QJsonValue& pid)
{
    std::lock_guard lock(m_mutex);
    m_launchPid = pid;
}

void FakeSupersetHost::failWritesFrom(int index)
{
    std::lock_guard lock(m_mutex);
    m_failWritesFrom = index;
}

void FakeSupersetHost::setRawReply(const QString& type, const QList<QByteArray>& pieces)
{
    std::lock_guard lock(m_mutex);
    m_rawReplies.insert(type, pieces);
}

QList<FakeSupersetHost::Request> FakeSupersetHost::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

QStringList FakeSupersetHost::requestTypes() const
{
    QStringList types;
    // requests() locks and returns a copy; holding m_mutex here as well would deadlock, as it is
    // not recursive.
    for (const Request& request : requests())
        types.append(request.message.value(QStringLiteral("type")).toString());
    return types;
}

QStringList FakeSupersetHost::requestIds() const
{
    QStringList ids;
    for (const Request& request : requests())
        ids.append(request.message.value(QStringLiteral("id")).toString());
    return ids;
}

QStringList FakeSupersetHost::writtenData() const
{
    std::lock_guard lock(m_mutex);
    return m_written;
}
