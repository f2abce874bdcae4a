/*
 * Carries JSON-RPC messages between the app and a Codex app-server, either as lines over a child's
 * standard streams or as WebSocket messages. Both transports hand incoming data on through
 * messageReceived and report their end through a markClosed that emits closed() once, whether the
 * peer or the owner ended the connection. The WebSocket side hides its two socket classes behind
 * the m_sendText and m_close callbacks, which open() fills in before connecting. A WebSocket
 * transport leaves open() only after a successful handshake, while the stdio one wraps a process
 * its owner started.
 */
#include "agents/CodexAppServerTransport.h"

#include "agents/FirstOutcome.h"
#include "platform/Log.h"
#include "platform/UnixWebSocket.h"

#include <QProcess>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

// ── Standard input and output ───────────────────────────────────────────────────────────────

CodexAppServerStdioTransport::CodexAppServerStdioTransport(QProcess* process, QObject* parent)
    : CodexAppServerTransport(parent), m_process(process)
{
    connect(m_process, &QProcess::readyReadStandardOutput, this, &CodexAppServerStdioTransport::readLines);
    connect(m_process, &QProcess::finished, this, [this] {
        // Must run before markClosed, or listeners would see closed() ahead of answers still in
        // the pipe.
        readLines();  // the last answers may arrive together with the end
        markClosed();
    });
    connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // A process that fails to start never emits finished, so this is the only notice of it.
        // Read, write and timeout errors do not close the transport here.
        if (error == QProcess::FailedToStart || error == QProcess::Crashed)
            markClosed();
    });
    // A process that is not running yet or any more makes the transport closed from the start,
    // without a closed() signal, as nobody can be connected to it yet.
    if (m_process->state() == QProcess::NotRunning)
        m_closed = true;
}

bool CodexAppServerStdioTransport::isOpen() const
{
    return !m_closed && m_process->state() == QProcess::Running;
}

std::optional<QString> CodexAppServerStdioTransport::send(const QByteArray& message)
{
    if (!isOpen())
        return QStringLiteral("Codex app-server is not running");
    const QByteArray line = message + '\n';
    // A short or failed write (-1) counts as an error. Success means only that QProcess has
    // buffered the line, not that the child has read it.
    if (m_process->write(line) != line.size())
        return m_process->errorString();
    return std::nullopt;
}

void CodexAppServerStdioTransport::close()
{
    // Ends the child's input, so it reads end of file once the buffered data is written; the
    // process itself is left running.
    if (m_process->state() != QProcess::NotRunning)
        m_process->closeWriteChannel();
    markClosed();
}

void CodexAppServerStdioTransport::readLines()
{
    m_partialLine.append(m_process->readAllStandardOutput());
    qsizetype end = 0;
    // One read may hold several messages or part of one: after {"a":1}\n{"b" the first object is
    // emitted and {"b" waits for the next read.
    while ((end = m_partialLine.indexOf('\n')) >= 0) {
        const QByteArray line = m_partialLine.left(end).trimmed();
        // The line is taken out before the signal goes out, so a slot that causes another read
        // finds the buffer consistent. Blank lines are dropped.
        m_partialLine.remove(0, end + 1);
        if (!line.isEmpty())
            emit messageReceived(line);
    }
}

void CodexAppServerStdioTransport::markClosed()
{
    if (m_closed)
        return;
    m_closed = true;
    emit closed();
}

// ── WebSocket ───────────────────────────────────────────────────────────────────────────────

CodexAppServerWebSocketTransport::~CodexAppServerWebSocketTransport()
{
    // m_socket is destroyed after this body, and a socket going down may emit disconnected;
    // without this, markClosed would run on a half-destroyed transport.
    if (m_socket)
        m_socket->disconnect(this);
}

QCoro::Task<CodexAppServerWebSocketTransport::Opened> CodexAppServerWebSocketTransport::open(
    QString address, std::chrono::milliseconds limit)
{
    std::unique_ptr<CodexAppServerWebSocketTransport> transport(new CodexAppServerWebSocketTransport);
    // Declared after transport, so it is destroyed first: its socket connections and the timer end
    // with it, and a failed socket's destruction cannot reach the locals captured below.
    FirstOutcome outcome;
    QString error;
    const UnixWebSocket::Limits limits{.messageBytes = UnixWebSocket::Limits{}.messageBytes,
                                       .handshake = limit,
                                       .closingHandshake = UnixWebSocket::Limits{}.closingHandshake};
    if (address.startsWith(QLatin1String("unix://"))) {
        auto* socket = new UnixWebSocket(limits, nullptr);
        transport->m_socket.reset(socket);
        connect(socket, &UnixWebSocket::connected, &outcome, [&outcome] { outcome.resolve(true); });
        connect(socket, &UnixWebSocket::disconnected, &outcome, [&] {
            error = socket->errorString();
            outcome.resolve(false);
        });
        transport->m_sendText = [socket](const QString& text) { return socket->sendTextMessage(text); };
        transport->m_close = [socket] { socket->close(); };
        transport->bind(socket);
        socket->open(address.mid(int(qstrlen("unix://"))));
    } else {
        auto* socket = new QWebSocket;
        transport->m_socket.reset(socket);
        socket->setMaxAllowedIncomingMessageSize(quint64(limits.messageBytes));
        // A message can arrive as one single frame, so the frame limit has to match the message
        // limit.
        socket->setMaxAllowedIncomingFrameSize(quint64(limits.messageBytes));
        connect(socket, &QWebSocket::connected, &outcome, [&outcome] { outcome.resolve(true); });
        connect(socket, &QWebSocket::disconnected, &outcome, [&] {
            error = socket->errorString();
            outcome.resolve(false);
        });
        transport->m_sendText = [socket](const QString& text) { return socket->sendTextMessage(text) >= 0; };
        transport->m_close = [socket] { socket->close(QWebSocketProtocol::CloseCodeNormal); };
        transport->bind(socket);
        socket->open(QUrl(address));
    }
    QTimer::singleShot(limit, &outcome, [&] {
        error = QStringLiteral("no WebSocket handshake answer within %1 ms").arg(limit.count());
        outcome.resolve(false);
    });
    const bool opened = co_await outcome.wait();
    if (!opened)
        co_return Opened{.transport = nullptr, .error = error.isEmpty() ? QStringLiteral("connection refused") : error};
    // Set only after the handshake. Until then markClosed returns early, so a failed attempt is
    // reported through error and not through closed().
    transport->m_open = true;
    co_return Opened{.transport = std::move(transport), .error = {}};
}

template <typename Socket>
void CodexAppServerWebSocketTransport::bind(Socket* socket)
{
    connect(socket, &Socket::textMessageReceived, this, [this](const QString& text) { emit messageReceived(text.toUtf8()); });
    connect(socket, &Socket::binaryMessageReceived, this, [this](const QByteArray& bytes) { emit messageReceived(bytes); });
    connect(socket, &Socket::disconnected, this, &CodexAppServerWebSocketTransport::markClosed);
}

bool CodexAppServerWebSocketTransport::isOpen() const
{
    return m_open;
}

std::optional<QString> CodexAppServerWebSocketTransport::send(const QByteArray& message)
{
    if (!m_open || !m_sendText(QString::fromUtf8(message)))
        return QStringLiteral("Codex app-server connection is closed");
    return std::nullopt;
}

void CodexAppServerWebSocketTransport::close()
{
    // Closing may emit disconnected at once and so run markClosed already; the call below then
    // does nothing.
    if (m_open)
        m_close();
    markClosed();
}

void CodexAppServerWebSocketTransport::markClosed()
{
    if (!m_open)
        return;
    m_open = false;
    emit closed();
}

