/*
 * Plays the desktop app's side of the socket with scripted replies. For each frame read, serve()
 * records the request, picks the reply for its method, sends any raw bytes first, then the answer,
 * and after the handshake the broadcasts. The mutex guards the scripts and the record, so a test
 * can change or read them while a peer is being served.
 */
#include "support/FakeCodexDesktopApp.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtEndian>

// The server is the last member, so the replies and the mutex exist before serve() can run, and
// the server is destroyed before them.
FakeCodexDesktopApp::FakeCodexDesktopApp(const QString& socketPath)
    : m_replies{{QStringLiteral("initialize"), {Reply{true, QJsonObject{{QStringLiteral("clientId"), QStringLiteral("client-7")}}}}}},
      m_server(socketPath, [this](ScriptedPeer& peer) { serve(peer); })
{
}

void FakeCodexDesktopApp::setReply(const QString& method, const Reply& reply)
{
    setReplies(method, {reply});
}

void FakeCodexDesktopApp::setReplies(const QString& method, const QList<Reply>& replies)
{
    std::lock_guard lock(m_mutex);
    m_replies.insert(method, replies);
}

void FakeCodexDesktopApp::setBroadcasts(const QList<QJsonObject>& broadcasts)
{
    std::lock_guard lock(m_mutex);
    m_broadcasts = broadcasts;
}

QList<QJsonObject> FakeCodexDesktopApp::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

// Works on the copy requests() returns, so the lock is not held while the names are collected.
QStringList FakeCodexDesktopApp::methods() const
{
    QStringList names;
    for (const QJsonObject& request : requests())
        names << request.value(QStringLiteral("method")).toString();
    return names;
}

QList<QJsonObject> FakeCodexDesktopApp::requestsOf(const QString& method) const
{
    QList<QJsonObject> found;
    for (const QJsonObject& request : requests())
        if (request.value(QStringLiteral("method")).toString() == method)
            found << request;
    return found;
}

// The length counts the JSON bytes alone, not its own four: an empty object is sent as 02 00 00 00
// followed by "{}".
QByteArray FakeCodexDesktopApp::frame(const QJsonObject& body)
{
    const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
    QByteArray length(4, Qt::Uninitialized);
    qToLittleEndian(quint32(json.size()), length.data());
    return length + json;
}

QJsonObject FakeCodexDesktopApp::snapshot(const QString& threadId, const QJsonArray& requests)
{
    const QJsonObject change{{QStringLiteral("type"), QStringLiteral("snapshot")},
                             {QStringLiteral("conversationState"), QJsonObject{{QStringLiteral("requests"), requests}}}};
    return {{QStringLiteral("type"), QStringLiteral("broadcast")},
            {QStringLiteral("method"), QStringLiteral("thread-stream-state-changed")},
            {QStringLiteral("params"), QJsonObject{{QStringLiteral("conversationId"), threadId}, {QStringLiteral("change"), change}}}};
}

void FakeCodexDesktopApp::serve(ScriptedPeer& peer)
{
    while (const auto request = peer.readFrame()) {
        const QString method = request->value(QStringLiteral("method")).toString();
        Reply reply;
        QList<QJsonObject> broadcasts;
        {
            std::lock_guard lock(m_mutex);
            m_requests << *request;
            // A method no test has scripted gets an empty list here, for which value(0) below
            // yields a default Reply, a success.
            QList<Reply>& replies = m_replies[method];
            // The last reply is never removed. With A and B queued, the first request takes A, and
            // the second and all later ones get B.
            reply = replies.size() > 1 ? replies.takeFirst() : replies.value(0);
            if (method == u"initialize")
                broadcasts = m_broadcasts;
        }
        // Written after the lock is released, so a slow peer cannot hold up a test that sets
        // replies or reads requests.
        peer.writeRaw(reply.before);
        // Returning ends the serving of this peer, so later frames from it are neither read nor
        // recorded.
        if (!reply.answer)
            return;
        // The request's own id is echoed so that the client can match the answer to its call.
        QJsonObject answer{{QStringLiteral("type"), QStringLiteral("response")},
                           {QStringLiteral("requestId"), request->value(QStringLiteral("requestId"))},
                           {QStringLiteral("resultType"), reply.success ? QStringLiteral("success") : QStringLiteral("error")}};
        if (!reply.result.isUndefined())
            answer.insert(QStringLiteral("result"), reply.result);
        if (!reply.error.isUndefined())
            answer.insert(QStringLiteral("error"), reply.error);
        peer.writeFrame(answer);
        for (const QJsonObject& broadcast : broadcasts)
            peer.writeFrame(broadcast);
    }
}
