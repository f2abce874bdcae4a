#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QTcpServer>

/// A vendor endpoint played on 127.0.0.1: answers requests by method and path from queues of
/// canned answers (the last one of a queue repeats), and records every request it gets.
class HttpStandIn : public QObject {
public:
    struct Answer {
        int status = 200;
        QByteArray body;
        QList<std::pair<QByteArray, QByteArray>> headers{};
    };
    struct Request {
        QByteArray method;
        QByteArray path;
        QHash<QByteArray, QByteArray> headers;  ///< names lower-cased
        QByteArray body;
    };

    HttpStandIn();

    /// "http://127.0.0.1:<port>".
    [[nodiscard]] QString baseUrl() const;
    /// Queues answers for `method` and `path` ("GET", "/api/oauth/usage").
    void answer(const QByteArray& method, const QByteArray& path, QList<Answer> answers);
    [[nodiscard]] const QList<Request>& requests() const { return m_requests; }
    /// The requests made to one path.
    [[nodiscard]] QList<Request> requestsTo(const QByteArray& path) const;

private:
    void serve(QTcpSocket* socket);
    [[nodiscard]] Answer next(const Request& request);

    QTcpServer m_server;
    QHash<QByteArray, QList<Answer>> m_answers;
    QList<Request> m_requests;
};
