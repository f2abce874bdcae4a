/*
 * Plays the server end of a local socket from a script: one thread accepts, and each connection
 * runs the script on its own thread with blocking reads and writes. The readers of a ScriptedPeer
 * share one buffer that fill() extends with whatever the socket delivers; a completed read takes
 * one message off the front and leaves the rest for the next. Destruction wakes the accept loop
 * through a pipe, then shuts the connections down to unblock the scripts.
 */
#include "support/ScriptedSocketServer.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Blocks until some bytes arrive and appends them, which may be less or more than one message, so
// callers loop until they have enough. A closed connection and a receive error both give false.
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
    // The prefix counts the body alone: bytes 05 00 00 00 mean 5, so the frame is complete once 9
    // bytes are buffered.
    const quint32 length = qFromLittleEndian<quint32>(m_buffer.constData());
    while (m_buffer.size() < 4 + qsizetype(length))
        if (!fill())
            return std::nullopt;
    const QByteArray body = m_buffer.mid(4, length);
    m_buffer.remove(0, 4 + length);
    // A body that is not a JSON object comes back as an empty object; nullopt is kept for a
    // connection that ended.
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
    // JSON escapes line feeds inside strings and the compact form adds none, so the one appended
    // here is the only one in the record.
    writeRaw(QJsonDocument(body).toJson(QJsonDocument::Compact) + '\n');
}

void ScriptedPeer::writeRaw(const QByteArray& bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished
        // client into an error return instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += n;
    }
}

std::optional<QByteArray> ScriptedPeer::acceptWebSocket(const std::optional<QByteArray>& acceptOverride)
{
    while (!m_buffer.contains("\r\n\r\n"))
        if (!fill())
            return std::nullopt;
    const qsizetype end = m_buffer.indexOf("\r\n\r\n");
    const QByteArray head = m_buffer.left(end);
    // Only the head and its blank line are removed, since the client's first frame may already be
    // in the buffer.
    m_buffer.remove(0, end + 4);
    QByteArray key;
    for (const QByteArray& line : head.split('\n')) {
        // Header names are case-insensitive, so a lowered copy is compared, but the key comes from
        // the original line because its base64 is case-sensitive. trimmed() also drops the
        // carriage return left by the split.
        if (line.toLower().startsWith("sec-websocket-key:"))
            key = line.mid(line.indexOf(':') + 1).trimmed();
    }
    const QByteArray accept =
        acceptOverride.value_or(QCryptographicHash::hash(QByteArray(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"),
                                                         QCryptographicHash::Sha1)
                                    .toBase64());
    writeRaw("HTTP/1.1 101 Switching Protocols\r\nconnection: Upgrade\r\nupgrade: websocket\r\n"
             "sec-websocket-accept: " + accept + "\r\n\r\n");
    return head;
}

std::optional<ClientWebSocketFrame> ScriptedPeer::readWebSocketFrame()
{
    // Waits for bytes without consuming them, so offsets from the start of the frame stay valid
    // until the frame is removed at the end.
    const auto need = [this](qsizetype size) {
        while (m_buffer.size() < size)
            if (!fill())
                return false;
        return true;
    };
    if (!need(2))
        return std::nullopt;
    const auto byte = [this](qsizetype i) { return quint8(m_buffer[i]); };
    ClientWebSocketFrame frame{.fin = bool(byte(0) & 0x80), .opcode = quint8(byte(0) & 0x0F),
                               .masked = bool(byte(1) & 0x80), .payload = {}};
    // Values up to 125 are the length itself; 126 and 127 announce a 16-bit or 64-bit big-endian
    // length. A masked payload of 200 bytes has its length at 2, its mask at 4 and its data at 8,
    // 208 bytes in all.
    quint64 length = byte(1) & 0x7F;
    qsizetype offset = 2;
    if (length == 126) {
        if (!need(4))
            return std::nullopt;
        length = qFromBigEndian<quint16>(m_buffer.constData() + 2);
        offset = 4;
    } else if (length == 127) {
        if (!need(10))
            return std::nullopt;
        length = qFromBigEndian<quint64>(m_buffer.constData() + 2);
        offset = 10;
    }
    const qsizetype maskAt = offset;
    if (frame.masked)
        offset += 4;
    if (!need(offset + qsizetype(length)))
        return std::nullopt;
    frame.payload = m_buffer.mid(offset, qsizetype(length));
    if (frame.masked) {
        // The four mask bytes repeat over the payload, and XOR with them undoes the client's
        // masking. They are read from the buffer, so the frame must not be removed before this.
        for (qsizetype i = 0; i < frame.payload.size(); ++i)
            frame.payload[i] = char(frame.payload[i] ^ m_buffer[maskAt + i % 4]);
    }
    m_buffer.remove(0, offset + qsizetype(length));
    return frame;
}

std::optional<QByteArray> ScriptedPeer::readWebSocketText()
{
    QByteArray message;
    for (;;) {
        const auto frame = readWebSocketFrame();
        if (!frame || !frame->masked || frame->opcode == 0x8)
            return std::nullopt;
        // Pings and pongs may arrive between the fragments of a message, so they are passed over,
        // unanswered, and not joined to the text.
        if (frame->opcode == 0x9 || frame->opcode == 0xA)
            continue;
        message += frame->payload;
        if (frame->fin)
            return message;
    }
}

void ScriptedPeer::writeWebSocketFrame(quint8 opcode, const QByteArray& payload, bool fin)
{
    QByteArray frame;
    // The top bit marks the final fragment and the low four hold the opcode: a complete text
    // message starts with 0x81.
    frame.append(char((fin ? 0x80 : 0) | opcode));
    if (payload.size() < 126) {
        frame.append(char(payload.size()));
    } else if (payload.size() <= 0xFFFF) {
        frame.append(char(126));
        QByteArray length(2, Qt::Uninitialized);
        qToBigEndian(quint16(payload.size()), length.data());
        frame.append(length);
    } else {
        frame.append(char(127));
        QByteArray length(8, Qt::Uninitialized);
        qToBigEndian(quint64(payload.size()), length.data());
        frame.append(length);
    }
    writeRaw(frame + payload);
}

ScriptedSocketServer::ScriptedSocketServer(const QString& socketPath, Script script)
    : m_path(socketPath), m_script(std::move(script))
{
    // bind fails on a path that already exists, so a leftover socket file has to go first.
    QFile::remove(socketPath);
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(socketPath);
    std::memcpy(address.sun_path, path.constData(), std::min(size_t(path.size()), sizeof address.sun_path - 1));
    ::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(m_listenFd, 16);
    (void)::pipe(m_stopPipe);
    // Started last, because the loop uses the listening socket and the stop pipe at once.
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

ScriptedSocketServer::~ScriptedSocketServer()
{
    (void)::write(m_stopPipe[1], "x", 1);
    // With the accept thread gone, no connection or thread can be added while the lists are walked
    // below.
    m_acceptThread.join();
    {
        // Shutting down wakes scripts blocked in recv. The lock is released before the joins
        // because a script may still call connections().
        std::lock_guard lock(m_mutex);
        for (const int fd : m_fds)
            ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& thread : m_threads)
        thread.join();
    // Closed only after the scripts have ended, so no descriptor number can be reused while one
    // still reads from it.
    for (const int fd : m_fds)
        ::close(fd);
    ::close(m_listenFd);
    ::close(m_stopPipe[0]);
    ::close(m_stopPipe[1]);
    QFile::remove(m_path);
}

// Counts the connections accepted so far, finished ones included, since descriptors stay listed
// until destruction.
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
            // When the script returns, only the sending side is shut, which the client sees as end
            // of stream; the destructor closes the descriptor.
            ScriptedPeer peer(fd);
            m_script(peer);
            ::shutdown(fd, SHUT_WR);
        });
    }
}
