#pragma once

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <optional>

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

/// JSON-RPC with one Codex app server over its standard input and output: one JSON object per
/// line each way. Only this app holds the pipes, so no other local user can drive the server.
/// Owns the server process; lives on the thread that made it.
class CodexAppServerConnection : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds responseLimit{15000};

    /// Takes `process` (started with its input and output on pipes) as its child.
    explicit CodexAppServerConnection(QProcess* process, QObject* parent = nullptr);
    ~CodexAppServerConnection() override;

    [[nodiscard]] QProcess* process() const { return m_process; }
    [[nodiscard]] bool isOpen() const { return !m_closed; }

    /// Writes `message` as one compact line; an error once the server is gone.
    std::optional<CodexAppServerError> send(const QJsonObject& message);
    /// A request id not used before on this connection.
    [[nodiscard]] qint64 takeRequestId() { return m_nextRequestId++; }
    /// Sends `method` with the next id and waits up to `limit` for its answer.
    QCoro::Task<CodexAppServerReply> request(QString method, QJsonObject params,
                                             std::chrono::milliseconds limit = responseLimit);
    /// Waits up to `limit` for the answer to `requestId`, already sent; notifications and server
    /// requests meanwhile still reach messageReceived.
    QCoro::Task<CodexAppServerReply> waitForResponse(qint64 requestId, std::chrono::milliseconds limit);
    /// Ends the server: its input closes, then it is terminated.
    void close();

signals:
    /// Every JSON object the server writes, answers included. Lines that are not objects are dropped.
    void messageReceived(const QJsonObject& message);
    void closed();
    void responseArrived();

private:
    void readLines();
    void dispatch(const QByteArray& line);
    void markClosed();

    QProcess* m_process;
    QByteArray m_partialLine;
    qint64 m_nextRequestId = 1;
    QSet<qint64> m_awaitedIds;
    QHash<qint64, QJsonObject> m_responses;
    bool m_closed = false;
};
