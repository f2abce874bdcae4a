#pragma once

#include "support/ScriptedSocketServer.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QStringList>

/// A stand-in for the Codex desktop app's IPC socket: answers each request by its method from
/// what the test set (the handshake by default with a client id), can send other frames or raw
/// bytes first, and records every request.
class FakeCodexDesktopApp {
public:
    struct Reply {
        bool success = true;
        QJsonValue result{};  ///< undefined: no "result" key
        QJsonValue error{};   ///< undefined: no "error" key
        /// Raw bytes sent before the answer (other frames, or a bad frame that ends the exchange).
        QByteArray before{};
        /// Only the bytes of `before` are sent: no answer follows.
        bool answer = true;
    };

    explicit FakeCodexDesktopApp(const QString& socketPath);

    void setReply(const QString& method, const Reply& reply);
    /// One reply per request of `method`, in order; the last answers every request after it.
    void setReplies(const QString& method, const QList<Reply>& replies);
    /// Frames sent right after the handshake answer (the thread snapshots the app broadcasts).
    void setBroadcasts(const QList<QJsonObject>& broadcasts);

    [[nodiscard]] QList<QJsonObject> requests() const;
    [[nodiscard]] QStringList methods() const;
    /// The requests of one method.
    [[nodiscard]] QList<QJsonObject> requestsOf(const QString& method) const;

    /// One frame: the little-endian length and the compact JSON.
    [[nodiscard]] static QByteArray frame(const QJsonObject& body);
    /// A thread snapshot broadcast holding the pending requests.
    [[nodiscard]] static QJsonObject snapshot(const QString& threadId, const QJsonArray& requests);

private:
    void serve(ScriptedPeer& peer);

    mutable std::mutex m_mutex;
    QHash<QString, QList<Reply>> m_replies;
    QList<QJsonObject> m_broadcasts;
    QList<QJsonObject> m_requests;
    ScriptedSocketServer m_server;
};
