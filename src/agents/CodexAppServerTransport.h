#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QProcess;
class QWebSocket;
class UnixWebSocket;

/// How the JSON-RPC messages of one Codex app-server connection travel. Lives on the thread that
/// made it.
class CodexAppServerTransport : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    [[nodiscard]] virtual bool isOpen() const = 0;
    /// Sends one JSON-RPC message; the reason when it could not be sent.
    virtual std::optional<QString> send(const QByteArray& message) = 0;
    /// Ends the connection; closed() follows unless it had ended before.
    virtual void close() = 0;

signals:
    /// One JSON-RPC message as the server sent it.
    void messageReceived(const QByteArray& message);
    void closed();
};

/// One message per line over a child's standard input and output. Closing ends the child's input;
/// ending the child is its owner's business.
class CodexAppServerStdioTransport : public CodexAppServerTransport {
    Q_OBJECT

public:
    /// Reads and writes `process`, which must outlive this transport.
    explicit CodexAppServerStdioTransport(QProcess* process, QObject* parent = nullptr);

    [[nodiscard]] bool isOpen() const override;
    std::optional<QString> send(const QByteArray& message) override;
    void close() override;

private:
    void readLines();
    void markClosed();

    QProcess* m_process;
    QByteArray m_partialLine;
    bool m_closed = false;
};

/// One message per WebSocket message: over a Unix socket, or over TCP to a loopback ws:// server.
class CodexAppServerWebSocketTransport : public CodexAppServerTransport {
    Q_OBJECT

public:
    ~CodexAppServerWebSocketTransport() override;

    struct Opened {
        std::unique_ptr<CodexAppServerWebSocketTransport> transport;
        QString error;  ///< why there is none
    };
    /// Connects to a Unix socket ("unix://PATH") or a ws:// URL, both checked by the caller, and
    /// waits at most `limit` for the upgrade.
    static QCoro::Task<Opened> open(QString address, std::chrono::milliseconds limit);

    [[nodiscard]] bool isOpen() const override;
    std::optional<QString> send(const QByteArray& message) override;
    void close() override;

private:
    CodexAppServerWebSocketTransport() = default;
    template <typename Socket>
    void bind(Socket* socket);
    void markClosed();

    std::unique_ptr<QObject> m_socket;
    std::function<bool(const QString&)> m_sendText;
    std::function<void()> m_close;
    bool m_open = false;
};
