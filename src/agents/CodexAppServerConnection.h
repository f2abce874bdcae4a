#pragma once

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <optional>

class CodexAppServerTransport;
class QProcess;

/// Why a call to the Codex app server gave no result. The codes are those of the realtime log.
struct CodexAppServerError {
    enum Code { invalidAddress = 1, encoding = 2, serverError = 3, timedOut = 4, closed = 5, sendFailed = 6 };
    int code = closed;
    QString description;

    [[nodiscard]] static CodexAppServerError closedWithoutResponse();
    [[nodiscard]] static CodexAppServerError responseTimedOut(qint64 requestId);
};

/// The answer to one request: its "result" object, or the error that took its place.
struct CodexAppServerReply {
    std::optional<QJsonObject> result;
    std::optional<CodexAppServerError> error;
};

/// JSON-RPC with one Codex app server, over whichever transport reaches it: the standard input
/// and output of a server this app runs, or a WebSocket on a Unix socket of the private runtime
/// directory or on a loopback port. When it holds the server it runs, closing ends that server.
/// Lives on the thread that made it.
class CodexAppServerConnection : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds responseLimit{15000};
    static constexpr std::chrono::milliseconds connectLimit{5000};

    /// Takes `transport` as its child.
    explicit CodexAppServerConnection(CodexAppServerTransport* transport, QObject* parent = nullptr);
    ~CodexAppServerConnection() override;

    struct Opened {
        CodexAppServerConnection* connection = nullptr;
        QString error;  ///< why there is none
    };
    /// Connects to the server at `address` ("unix://" of this user's private runtime directory or
    /// a loopback "ws://"); none when the address is refused or the connection was not made
    /// within `limit`.
    static QCoro::Task<Opened> open(QString address, QObject* parent, std::chrono::milliseconds limit = connectLimit);

    /// Takes the server this connection talks to: it ends with the connection, and `socketPath`,
    /// when given, is removed once it has ended.
    void adoptServer(QProcess* process, const QString& socketPath = {});
    /// The server this connection ends, when it holds one.
    [[nodiscard]] QProcess* process() const;
    [[nodiscard]] bool isOpen() const { return !m_closed; }

    /// Writes `message` as one compact JSON message; an error once the server is gone.
    std::optional<CodexAppServerError> send(const QJsonObject& message);
    /// A request id not used before on this connection.
    [[nodiscard]] qint64 takeRequestId() { return m_nextRequestId++; }
    /// Sends `method` with the next id and waits up to `limit` for its answer.
    QCoro::Task<CodexAppServerReply> request(QString method, QJsonObject params,
                                             std::chrono::milliseconds limit = responseLimit);
    /// Waits up to `limit` for the answer to `requestId`, already sent; notifications and server
    /// requests meanwhile still reach messageReceived.
    QCoro::Task<CodexAppServerReply> waitForResponse(qint64 requestId, std::chrono::milliseconds limit);
    /// Sends "initialize" and, once answered within `limit`, "initialized".
    QCoro::Task<std::optional<CodexAppServerError>> initialize(std::chrono::milliseconds limit = responseLimit);
    /// Ends the connection, and the server when it holds one (terminated, killed after 2 s), without
    /// waiting for the server: it lets go of it at once.
    void close();

signals:
    /// Every JSON object the server writes, answers included. Messages that are not objects are dropped.
    void messageReceived(const QJsonObject& message);
    void closed();
    void responseArrived();

private:
    void dispatch(const QByteArray& message);
    void markClosed();

    CodexAppServerTransport* m_transport;
    QPointer<QProcess> m_server;
    QString m_socketPath;
    qint64 m_nextRequestId = 1;
    QSet<qint64> m_awaitedIds;
    QHash<qint64, QJsonObject> m_responses;
    bool m_closed = false;
};
