#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>

class QLocalSocket;
class QTimer;

/// A WebSocket client over a Unix domain socket, which QWebSocket cannot reach: the opening
/// handshake with a checked accept key, masked frames out, text and binary messages in (whole or
/// in fragments), pings answered, the closing handshake. What the peer sends is bounded: a message
/// larger than the limit ends the connection before it is read. Lives on the thread that made it.
class UnixWebSocket : public QObject {
    Q_OBJECT

public:
    struct Limits {
        qint64 messageBytes = 64 * 1024 * 1024;        ///< largest message taken, fragments together
        std::chrono::milliseconds handshake{5000};      ///< from open() to the server's answer
        std::chrono::milliseconds closingHandshake{1000};  ///< for the peer to answer a close
    };

    explicit UnixWebSocket(QObject* parent = nullptr);
    UnixWebSocket(Limits limits, QObject* parent);
    ~UnixWebSocket() override;

    /// Connects to the socket at `socketPath` and asks to upgrade "/"; connected() follows, or
    /// disconnected() with errorString() set.
    void open(const QString& socketPath);
    [[nodiscard]] bool isConnected() const { return m_state == State::open; }
    /// Sends one text message in one frame; false when the connection is not open.
    bool sendTextMessage(const QString& message);
    /// Starts the closing handshake (or drops a connection still opening); disconnected() follows.
    void close(quint16 code = 1000);
    /// Why the connection ended, when not by a normal close.
    [[nodiscard]] const QString& errorString() const { return m_error; }

signals:
    void connected();
    void textMessageReceived(const QString& message);
    void binaryMessageReceived(const QByteArray& message);
    /// Emitted once, when a connection that was asked to open has ended, however it ended.
    void disconnected();

private:
    enum class State { idle, handshaking, open, closing, closed };

    void onReadyRead();
    bool readHandshake();
    bool readFrame();
    void onMessageComplete();
    void sendFrame(quint8 opcode, const QByteArray& payload);
    /// Ends the connection for `reason`, telling the peer `closeCode` when it is not 0; false.
    bool fail(const QString& reason, quint16 closeCode);
    void finish();

    Limits m_limits;
    QLocalSocket* m_socket;
    QTimer* m_timer;
    State m_state = State::idle;
    QByteArray m_key;
    QByteArray m_buffer;
    QByteArray m_message;       ///< the fragments of the message being received
    quint8 m_messageOpcode = 0;  ///< its opcode; 0 while none is in progress
    QString m_error;
};
