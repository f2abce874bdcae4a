#pragma once

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <optional>
#include <vector>

class BackendClient;
class QTimer;
class QWebSocket;

/// One row change delivered by a realtime channel.
struct RealtimeChange {
    enum class Type { insert, update, remove };

    Type type = Type::insert;
    QString table;
    QJsonObject record;     ///< the new row (insert, update)
    QJsonObject oldRecord;  ///< the old row's key, or all of it (update, delete)

    /// Whether the column `column` of `row` holds `ours`; none when it holds no text.
    [[nodiscard]] static std::optional<bool> keyIs(const QJsonObject& row, QLatin1String column, const QString& ours);
    /// The opaque key of `row` ("row_key"), none without one. The hosted service sends a delete
    /// to every subscriber of its table with this key alone, so a handler acts on a delete only
    /// when the key is one it read with a row of its own.
    [[nodiscard]] static std::optional<QString> rowKey(const QJsonObject& row);
};

/// A channel following row changes of tables in schema "public". Owned by its RealtimeClient.
class RealtimeChannel : public QObject {
    Q_OBJECT

public:
    [[nodiscard]] const QString& name() const { return m_name; }
    [[nodiscard]] bool isJoined() const { return m_joined; }

    /// Follows `event` ("*", "INSERT", "UPDATE" or "DELETE") of `table`, optionally only rows
    /// meeting `filter` ("column=eq.value"). Called before `subscribe`.
    void onPostgresChanges(const QString& event, const QString& table, const QString& filter = {});

    /// Joins now, or as soon as the connection is up; joins again after every reconnect.
    void subscribe();
    /// Leaves the channel; `closed` follows.
    void unsubscribe();

signals:
    void subscribed();
    void changed(const RealtimeChange& change);
    /// The stream ended: the channel was left, refused, or closed by the server.
    void closed(const QString& reason);

private:
    friend class RealtimeClient;
    RealtimeChannel(QString name, class RealtimeClient* client);
    // Only the client ends a channel (see RealtimeClient::removeChannel).
    ~RealtimeChannel() override = default;

    QString m_name;
    QPointer<RealtimeClient> m_client;
    QList<QJsonObject> m_bindings;
    QString m_joinRef;
    QString m_tokenRef;
    QString m_accessToken;  ///< the credential the server last heard on this channel
    bool m_wanted = false;
    bool m_joined = false;
};

/// The realtime connection of a BackendClient: Phoenix channels over one WebSocket, with
/// heartbeats, and reconnection with backoff after the connection drops, rejoining every
/// channel that was subscribed. Main thread only.
///
/// It owns everything of the realtime layer: its socket, timers and channels are its children.
/// A channel ends one way only, through removeChannel, which deletes it later: channels are
/// mostly let go from inside their own signals. Whatever is left goes with the client.
class RealtimeClient : public QObject {
    Q_OBJECT

public:
    struct Timing {
        std::chrono::milliseconds heartbeatInterval{std::chrono::seconds(25)};
        /// Waits before the 1st, 2nd, ... reconnect; the last one repeats.
        std::vector<std::chrono::milliseconds> reconnectBackoff{std::chrono::seconds(1), std::chrono::seconds(2),
                                                                std::chrono::seconds(5), std::chrono::seconds(10)};
    };

    explicit RealtimeClient(BackendClient& backend, QObject* parent = nullptr);
    RealtimeClient(BackendClient& backend, Timing timing, QObject* parent = nullptr);
    ~RealtimeClient() override;

    /// A new channel named `name` (topic "realtime:<name>"), owned by this client.
    [[nodiscard]] RealtimeChannel* channel(const QString& name);
    /// Leaves the channel and deletes it once control is back in the event loop.
    void removeChannel(RealtimeChannel* channel);

    [[nodiscard]] bool isConnected() const { return m_connected; }

    /// Hands the current bearer token (the public key without one) to every joined channel, so
    /// that what they deliver follows a pairing, an unpairing or a renewal without rejoining.
    void refreshAccessToken();

signals:
    void connectedChanged(bool connected);

private:
    friend class RealtimeChannel;

    void ensureConnected();
    void openSocket();
    void onConnected();
    void onDisconnected();
    void onMessage(const QString& text);
    void sendHeartbeat();
    QCoro::Task<> join(QPointer<RealtimeChannel> channel);
    void leave(RealtimeChannel* channel);
    QCoro::Task<> sendAccessToken();
    void refuse(RealtimeChannel* channel, const QString& what, const QJsonObject& payload);
    void handleReply(RealtimeChannel* channel, const QString& ref, const QJsonObject& payload);
    void deliver(RealtimeChannel* channel, const QJsonObject& payload);
    [[nodiscard]] RealtimeChannel* channelForTopic(const QString& topic) const;
    QString send(const QString& topic, const QString& event, const QJsonObject& payload, const QString& joinRef = {});

    BackendClient& m_backend;
    Timing m_timing;
    QWebSocket* m_socket;
    QTimer* m_heartbeatTimer;
    QTimer* m_reconnectTimer;
    QList<RealtimeChannel*> m_channels;
    qint64 m_nextRef = 0;
    QString m_pendingHeartbeat;
    size_t m_reconnectAttempt = 0;
    bool m_connected = false;
    bool m_connecting = false;
};
