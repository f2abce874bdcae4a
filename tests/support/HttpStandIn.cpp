/*
 * Serves HTTP from the event loop of the thread it lives in, so that loop must run for requests to
 * be answered. Each arrival of data leads to serve(), which waits for a complete request, records
 * it, takes an answer from next() and closes the connection after that one response.
 */
#include "support/HttpStandIn.h"

#include <QTcpSocket>

HttpStandIn::HttpStandIn()
{
    // Port 0 lets the system pick a free port, which baseUrl() reads back.
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
        }
    });
}

QString HttpStandIn::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort());
}

void HttpStandIn::answer(const QByteArray& method, const QByteArray& path, QList<Answer> answers)
{
    // Replaces what was left of an earlier queue for the same method and path.
    m_answers.insert(method + ' ' + path, std::move(answers));
}

QList<HttpStandIn::Request> HttpStandIn::requestsTo(const QByteArray& path) const
{
    QList<Request> matching;
    for (const Request& request : m_requests) {
        // Compares the path as received, query included: a request for "/a?x=1" is not found under
        // "/a", though next() answers it from that queue.
        if (request.path == path)
            matching << request;
    }
    return matching;
}

void HttpStandIn::serve(QTcpSocket* socket)
{
    // The whole request is buffered on the socket until its head and body are complete.
    const QByteArray pending = socket->peek(socket->bytesAvailable());
    const qsizetype headEnd = pending.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;
    Request request;
    const QList<QByteArray> lines = pending.left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    request.method = requestLine.value(0);
    request.path = requestLine.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    // Without the header the body counts as empty.
    const qsizetype length = request.headers.value("content-length", "0").toLongLong();
    // With the head ending at 50 and a length of 10, 64 bytes are needed; until then nothing is
    // consumed and the next readyRead starts over.
    if (pending.size() < headEnd + 4 + length)
        return;
    socket->read(headEnd + 4 + length);
    request.body = pending.mid(headEnd + 4, length);
    m_requests << request;
    const Answer answer = next(request);
    QByteArray response = "HTTP/1.1 " + QByteArray::number(answer.status) + " Stand-in\r\n";
    response += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : answer.headers)
        response += name + ": " + value + "\r\n";
    socket->write(response + "\r\n" + answer.body);
    socket->disconnectFromHost();
}

HttpStandIn::Answer HttpStandIn::next(const Request& request)
{
    const QByteArray path = request.path.left(request.path.indexOf('?') < 0 ? request.path.size()
                                                                            : request.path.indexOf('?'));
    auto it = m_answers.find(request.method + ' ' + path);
    if (it == m_answers.end() || it->isEmpty())
        return {404, "{}"};
    // A queue of A and B gives A, then B for every later request.
    return it->size() > 1 ? it->takeFirst() : it->first();
}
