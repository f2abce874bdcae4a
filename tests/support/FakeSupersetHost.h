#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

/// A stand-in for the Superset terminal host: a Unix socket speaking its protocol (one JSON
/// object per line each way) on threads of its own. It checks the token of "hello", answers
/// "listSessions", "createOrAttach", "write" and "detach" from what the test set, and records
/// every request with the connection it came on.
class FakeSupersetHost {
public:
    struct Request {
        int connection = 0;
        QJsonObject message;
    };

    FakeSupersetHost(const QString& socketPath, const QString& token);
    ~FakeSupersetHost();
    Q_DISABLE_COPY_MOVE(FakeSupersetHost)

    void setSessions(const QJsonArray& sessions);
    /// The reply to a screen attach; absent: the host closes the connection without one.
    void setAttachReply(const std::optional<QJsonObject>& reply);
    /// The "pid" of the reply to a launch attach.
    void setLaunchPid(const QJsonValue& pid);
    /// Writes fail from the n-th one on (counting from 0).
    void failWritesFrom(int index);
    /// The reply to every request of a type, sent as these raw pieces with a pause between them.
    void setRawReply(const QString& type, const QList<QByteArray>& pieces);

    [[nodiscard]] QList<Request> requests() const;
    /// The "type" of every request, in arrival order.
    [[nodiscard]] QStringList requestTypes() const;
    /// The "id" of every request, in arrival order.
    [[nodiscard]] QStringList requestIds() const;
    /// The "data" of every "write" the host accepted.
    [[nodiscard]] QStringList writtenData() const;

private:
    void acceptLoop();
    void serve(int fd, int connection);
    [[nodiscard]] QList<QByteArray> replyTo(const QJsonObject& message);

    QString m_path;
    QString m_token;
    int m_listenFd = -1;
    int m_stopPipe[2] = {-1, -1};
    std::thread m_acceptThread;

    mutable std::mutex m_mutex;
    std::vector<std::thread> m_connections;
    std::vector<int> m_connectionFds;
    QJsonArray m_sessions;
    std::optional<QJsonObject> m_attachReply;
    QJsonValue m_launchPid;
    std::optional<int> m_failWritesFrom;
    int m_writes = 0;
    QMap<QString, QList<QByteArray>> m_rawReplies;
    QList<Request> m_requests;
    QStringList m_written;
};
