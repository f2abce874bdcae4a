/*
 * Plays an editor's terminal bridge: it opens a socket in the registry folder, then writes the
 * registry file that tells clients its path and token. Each line received is recorded, even when
 * its token is wrong, and then answered. The mutex guards the scripted reply, the leading bytes
 * and the record.
 */
#include "support/FakeIDEBridge.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

// The socket takes the registry file's base name, so "cursor-1234.json" goes with
// "cursor-1234.sock".
FakeIDEBridge::FakeIDEBridge(const QString& registryFolder, const QString& fileName, const QJsonArray& terminals, qint64 pid)
    : m_terminals(terminals),
      m_server(QDir(registryFolder).filePath(QFileInfo(fileName).completeBaseName() + QStringLiteral(".sock")),
               [this](ScriptedPeer& peer) { serve(peer); })
{
    // Written in the body, after the server member has been constructed, since the file names the
    // server's path.
    QFile registry(QDir(registryFolder).filePath(fileName));
    if (registry.open(QIODevice::WriteOnly))
        registry.write(QJsonDocument(QJsonObject{{QStringLiteral("socketPath"), m_server.path()},
                                                 {QStringLiteral("token"), QString::fromLatin1(token)},
                                                 {QStringLiteral("pid"), pid}})
                           .toJson());
}

void FakeIDEBridge::setBefore(const QByteArray& bytes)
{
    std::lock_guard lock(m_mutex);
    m_before = bytes;
}

void FakeIDEBridge::setReply(const QJsonObject& reply)
{
    std::lock_guard lock(m_mutex);
    m_reply = reply;
}

QList<QJsonObject> FakeIDEBridge::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void FakeIDEBridge::serve(ScriptedPeer& peer)
{
    while (const auto request = peer.readLine()) {
        std::unique_lock lock(m_mutex);
        m_requests << *request;
        // A reply set by the test comes before the token check, so it also answers requests with a
        // bad token.
        QJsonObject reply;
        if (m_reply)
            reply = *m_reply;
        else if (request->value(QStringLiteral("token")).toString() != QLatin1String(token))
            reply = {{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("bad token")}};
        else if (request->value(QStringLiteral("method")).toString() == u"terminal.list")
            reply = {{QStringLiteral("ok"), true}, {QStringLiteral("result"), QJsonObject{{QStringLiteral("terminals"), m_terminals}}}};
        else
            reply = {{QStringLiteral("ok"), true}};
        // Replaces any id in the scripted reply, so one script can answer many requests.
        reply.insert(QStringLiteral("id"), request->value(QStringLiteral("id")));
        const QByteArray before = m_before;
        // Released before writing, so a slow peer does not block the test's own calls.
        lock.unlock();
        peer.writeRaw(before);
        peer.writeLine(reply);
    }
}
