#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

/// One frame a WebSocket client sent, unmasked.
struct ClientWebSocketFrame {
    bool fin = true;
    quint8 opcode = 0;
    bool masked = false;
    QByteArray payload;
};

/// One accepted connection of a ScriptedSocketServer, for the script to read and write.
class ScriptedPeer {
public:
    explicit ScriptedPeer(int fd) : m_fd(fd) {}

    /// A little-endian 32-bit length and a JSON body; absent when the client closed.
    [[nodiscard]] std::optional<QJsonObject> readFrame();
    void writeFrame(const QJsonObject& body);
    /// One line of JSON; absent when the client closed.
    [[nodiscard]] std::optional<QJsonObject> readLine();
    void writeLine(const QJsonObject& body);
    void writeRaw(const QByteArray& bytes);

    // The server side of a WebSocket.
    /// Reads the client's upgrade request and answers 101 with `acceptOverride`, or with the right
    /// accept key when none is given; the request's head, absent when the client closed.
    std::optional<QByteArray> acceptWebSocket(const std::optional<QByteArray>& acceptOverride = std::nullopt);
    [[nodiscard]] std::optional<ClientWebSocketFrame> readWebSocketFrame();
    /// A whole message's next text frame, continuation frames joined; absent when the client
    /// closed, sent a close frame, or a frame was not masked.
    [[nodiscard]] std::optional<QByteArray> readWebSocketText();
    /// One unmasked server frame.
    void writeWebSocketFrame(quint8 opcode, const QByteArray& payload, bool fin = true);

private:
    [[nodiscard]] bool fill();

    int m_fd;
    QByteArray m_buffer;
};

/// A stand-in for another program's local socket server: listens on a real Unix socket and
/// runs the script on each connection on a thread of its own, closing the connection when the
/// script returns. Stops and removes the socket when it goes.
class ScriptedSocketServer {
public:
    using Script = std::function<void(ScriptedPeer&)>;

    ScriptedSocketServer(const QString& socketPath, Script script);
    ~ScriptedSocketServer();
    Q_DISABLE_COPY_MOVE(ScriptedSocketServer)

    [[nodiscard]] const QString& path() const { return m_path; }
    [[nodiscard]] int connections() const;

private:
    void acceptLoop();

    QString m_path;
    Script m_script;
    int m_listenFd = -1;
    int m_stopPipe[2] = {-1, -1};
    std::thread m_acceptThread;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_threads;
    std::vector<int> m_fds;
};
