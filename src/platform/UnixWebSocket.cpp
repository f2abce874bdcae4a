#include "platform/UnixWebSocket.h"

#include "platform/Log.h"

#include <QCryptographicHash>
#include <QLocalSocket>
#include <QPointer>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QTimer>
#include <QtEndian>

namespace {

enum Opcode : quint8 { continuation = 0x0, text = 0x1, binary = 0x2, closeFrame = 0x8, ping = 0x9, pong = 0xA };
enum CloseCode : quint16 { protocolError = 1002, invalidPayload = 1007, messageTooBig = 1009 };

constexpr qsizetype kHandshakeAnswerLimit = 16 * 1024;

QByteArray randomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return bytes;
}

QByteArray expectedAccept(const QByteArray& key)
{
    return QCryptographicHash::hash(QByteArray(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"), QCryptographicHash::Sha1)
        .toBase64();
}

bool hasToken(const QByteArray& value, const QByteArray& token)
{
    for (const QByteArray& part : value.split(',')) {
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

}  // namespace

UnixWebSocket::UnixWebSocket(QObject* parent) : UnixWebSocket(Limits{}, parent) {}

UnixWebSocket::UnixWebSocket(Limits limits, QObject* parent)
    : QObject(parent), m_limits(limits), m_socket(new QLocalSocket(this)), m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, [this] {
        if (m_state == State::closing)
            finish();
        else
            fail(QStringLiteral("no WebSocket handshake answer within %1 ms").arg(m_limits.handshake.count()), 0);
    });
    connect(m_socket, &QLocalSocket::connected, this, [this] {
        m_key = randomBytes(16).toBase64();
        m_socket->write("GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: " + m_key + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
    });
    connect(m_socket, &QLocalSocket::readyRead, this, &UnixWebSocket::onReadyRead);
    const auto ended = [this](const QString& reason) {
        if (m_state == State::closing)
            finish();  // the peer went without answering the close: nothing was lost
        else
            fail(reason, 0);
    };
    connect(m_socket, &QLocalSocket::errorOccurred, this, [this, ended](QLocalSocket::LocalSocketError error) {
        switch (error) {
        case QLocalSocket::PeerClosedError:
            ended(QStringLiteral("the server closed the connection"));
            break;
        case QLocalSocket::ServerNotFoundError:
            ended(QStringLiteral("no server listens at the socket"));
            break;
        default:
            ended(m_socket->errorString());
        }
    });
    connect(m_socket, &QLocalSocket::disconnected, this,
            [ended] { ended(QStringLiteral("the server closed the connection")); });
}

UnixWebSocket::~UnixWebSocket()
{
    m_socket->disconnect(this);
    m_socket->abort();
}

void UnixWebSocket::open(const QString& socketPath)
{
    if (m_state != State::idle)
        return;
    m_state = State::handshaking;
    m_timer->start(m_limits.handshake);
    m_socket->connectToServer(socketPath);
}

bool UnixWebSocket::sendTextMessage(const QString& message)
{
    if (m_state != State::open)
        return false;
    sendFrame(text, message.toUtf8());
    return true;
}

void UnixWebSocket::close(quint16 code)
{
    if (m_state == State::open) {
        QByteArray payload(2, Qt::Uninitialized);
        qToBigEndian(code, payload.data());
        sendFrame(closeFrame, payload);
        m_state = State::closing;
        m_timer->start(m_limits.closingHandshake);
    } else if (m_state == State::handshaking) {
        finish();
    }
}

void UnixWebSocket::sendFrame(quint8 opcode, const QByteArray& payload)
{
    QByteArray frame;
    frame.append(char(0x80 | opcode));
    const qsizetype size = payload.size();
    if (size < 126) {
        frame.append(char(0x80 | size));
    } else if (size <= 0xFFFF) {
        frame.append(char(0x80 | 126));
        QByteArray length(2, Qt::Uninitialized);
        qToBigEndian(quint16(size), length.data());
        frame.append(length);
    } else {
        frame.append(char(0x80 | 127));
        QByteArray length(8, Qt::Uninitialized);
        qToBigEndian(quint64(size), length.data());
        frame.append(length);
    }
    // Client frames are always masked, with a fresh key each.
    const QByteArray mask = randomBytes(4);
    frame.append(mask);
    const qsizetype start = frame.size();
    frame.append(payload);
    for (qsizetype i = 0; i < size; ++i)
        frame[start + i] = char(frame[start + i] ^ mask[i % 4]);
    m_socket->write(frame);
}

void UnixWebSocket::onReadyRead()
{
    m_buffer.append(m_socket->readAll());
    const QPointer<UnixWebSocket> alive(this);
    if (m_state == State::handshaking && !readHandshake())
        return;
    // A slot may close or delete this socket while a message is handed out.
    while (alive && (m_state == State::open || m_state == State::closing) && readFrame()) {
    }
}

bool UnixWebSocket::readHandshake()
{
    const qsizetype end = m_buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        if (m_buffer.size() > kHandshakeAnswerLimit)
            fail(QStringLiteral("WebSocket handshake answer too long"), 0);
        return false;
    }
    const QList<QByteArray> lines = m_buffer.left(end).split('\n');
    m_buffer.remove(0, end + 4);
    const QByteArray status = lines.first().trimmed();
    QHash<QByteArray, QByteArray> headers;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    QString refusal;
    if (!status.startsWith("HTTP/1.1 101"))
        refusal = QStringLiteral("WebSocket upgrade refused: ") + QString::fromLatin1(status.left(80));
    else if (headers.value("upgrade").compare("websocket", Qt::CaseInsensitive) != 0 ||
             !hasToken(headers.value("connection"), "upgrade"))
        refusal = QStringLiteral("WebSocket upgrade answer without its upgrade headers");
    else if (headers.value("sec-websocket-accept") != expectedAccept(m_key))
        refusal = QStringLiteral("WebSocket upgrade answer with a wrong accept key");
    else if (headers.contains("sec-websocket-extensions") || headers.contains("sec-websocket-protocol"))
        refusal = QStringLiteral("WebSocket upgrade answer with an extension or protocol that was not asked for");
    if (!refusal.isEmpty()) {
        fail(refusal, 0);
        return false;
    }
    m_state = State::open;
    m_timer->stop();
    emit connected();
    return true;
}

bool UnixWebSocket::readFrame()
{
    if (m_buffer.size() < 2)
        return false;
    const auto* bytes = reinterpret_cast<const uchar*>(m_buffer.constData());
    const bool fin = bytes[0] & 0x80;
    const quint8 opcode = bytes[0] & 0x0F;
    if (bytes[0] & 0x70)
        return fail(QStringLiteral("WebSocket frame with reserved bits set"), protocolError);
    if (bytes[1] & 0x80)
        return fail(QStringLiteral("masked WebSocket frame from the server"), protocolError);
    quint64 length = bytes[1] & 0x7F;
    qsizetype header = 2;
    if (length == 126) {
        if (m_buffer.size() < 4)
            return false;
        length = qFromBigEndian<quint16>(bytes + 2);
        header = 4;
    } else if (length == 127) {
        if (m_buffer.size() < 10)
            return false;
        length = qFromBigEndian<quint64>(bytes + 2);
        header = 10;
    }
    const bool control = opcode & 0x08;
    if (control) {
        if (opcode != closeFrame && opcode != ping && opcode != pong)
            return fail(QStringLiteral("WebSocket frame with unknown opcode %1").arg(opcode), protocolError);
        if (!fin || length > 125)
            return fail(QStringLiteral("malformed WebSocket control frame"), protocolError);
    } else {
        if (opcode != continuation && opcode != text && opcode != binary)
            return fail(QStringLiteral("WebSocket frame with unknown opcode %1").arg(opcode), protocolError);
        if ((opcode == continuation) == (m_messageOpcode == 0))
            return fail(QStringLiteral("WebSocket fragments out of order"), protocolError);
        // Decided on the header alone, so an oversized message is never buffered.
        if (length > quint64(m_limits.messageBytes - m_message.size()))
            return fail(QStringLiteral("WebSocket message larger than %1 bytes").arg(m_limits.messageBytes), messageTooBig);
    }
    if (quint64(m_buffer.size() - header) < length)
        return false;
    const QByteArray payload = m_buffer.mid(header, qsizetype(length));
    m_buffer.remove(0, header + qsizetype(length));
    switch (opcode) {
    case closeFrame:
        if (m_state == State::open) {
            sendFrame(closeFrame, payload.left(2));  // echo the peer's code
            m_state = State::closing;
        }
        finish();
        return false;
    case ping:
        sendFrame(pong, payload);
        return true;
    case pong:
        return true;
    default:
        if (opcode != continuation)
            m_messageOpcode = opcode;
        m_message.append(payload);
        if (fin)
            onMessageComplete();
        return true;
    }
}

void UnixWebSocket::onMessageComplete()
{
    const QByteArray message = std::exchange(m_message, {});
    const quint8 opcode = std::exchange(m_messageOpcode, 0);
    if (opcode == binary) {
        emit binaryMessageReceived(message);
        return;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder(message);
    if (decoder.hasError()) {
        fail(QStringLiteral("WebSocket text message that is not UTF-8"), invalidPayload);
        return;
    }
    emit textMessageReceived(decoded);
}

bool UnixWebSocket::fail(const QString& reason, quint16 closeCode)
{
    if (m_state == State::closed || m_state == State::idle)
        return false;
    m_error = reason;
    Log::console(lcPlatform, "UnixWebSocket", reason);
    if (m_state == State::open && closeCode != 0) {
        QByteArray payload(2, Qt::Uninitialized);
        qToBigEndian(closeCode, payload.data());
        sendFrame(closeFrame, payload);
    }
    finish();
    return false;
}

void UnixWebSocket::finish()
{
    if (m_state == State::closed)
        return;
    m_state = State::closed;
    m_timer->stop();
    m_buffer.clear();
    m_message.clear();
    m_socket->disconnect(this);
    // A close frame still queued is written before the socket closes.
    if (m_socket->bytesToWrite() > 0)
        m_socket->disconnectFromServer();
    else
        m_socket->abort();
    emit disconnected();
}
