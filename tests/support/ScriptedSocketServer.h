#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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
    ScriptedSocketServer(const ScriptedSocketServer&) = delete;
    ScriptedSocketServer& operator=(const ScriptedSocketServer&) = delete;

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
