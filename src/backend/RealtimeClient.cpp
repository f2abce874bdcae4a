/*
 * Runs Phoenix channels over one WebSocket and turns the server's messages into channel signals. A
 * subscribe marks the channel as wanted and opens the socket if needed; onConnected then joins the
 * wanted channels. Incoming text goes through onMessage, which finds the channel by topic and
 * passes replies to handleReply and row changes to deliver. The wanted flag outlives a dropped
 * connection and drives the rejoin, while the joined flag and join reference belong to one
 * connection. Requests take their refs from one counter, which is how replies are matched to them.
 */
#include "backend/RealtimeClient.h"

#include "backend/BackendClient.h"
#include "platform/Log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>

namespace {

const QString kPhoenixTopic = QStringLiteral("phoenix");
const QString kTopicPrefix = QStringLiteral("realtime:");

std::optional<RealtimeChange::Type> changeType(const QString& type)
{
    if (type == QLatin1String("INSERT"))
        return RealtimeChange::Type::insert;
    if (type == QLatin1String("UPDATE"))
        return RealtimeChange::Type::update;
    if (type == QLatin1String("DELETE"))
        return RealtimeChange::Type::remove;
    return std::nullopt;
}

// An https base gives wss, any other scheme ws. The endpoint is appended to the base's own path,
// so a base path of "/x" becomes "/x/realtime/v1/websocket".
QUrl socketUrl(const QUrl& base, const QString& publicKey)
{
    QUrl url = base;
    url.setScheme(base.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    url.setPath(base.path() + QStringLiteral("/realtime/v1/websocket"));
    QUrlQuery query;
    // The key is encoded beforehand because QUrlQuery leaves a "+" as it is, and servers commonly
    // read that as a space.
    query.addQueryItem(QStringLiteral("apikey"), QString::fromLatin1(QUrl::toPercentEncoding(publicKey)));
    query.addQueryItem(QStringLiteral("vsn"), QStringLiteral("1.0.0"));
    url.setQuery(query);
    return url;
}

}  // namespace

// Three answers: none when the column is missing, null or not a string, otherwise whether it
// matches. An empty `ours` gives false even against an empty column, so a caller without a key
// matches no row.
std::optional<bool> RealtimeChange::keyIs(const QJsonObject& row, QLatin1String column, const QString& ours)
{
    const QJsonValue value = row.value(column);
    if (!value.isString())
        return std::nullopt;
    return !ours.isEmpty() && value.toString() == ours;
}

std::optional<QString> RealtimeChange::rowKey(const QJsonObject& row)
{
    const QJsonValue value = row.value(QLatin1String("row_key"));
    // An empty key counts as no key, so two rows with blank keys cannot be taken for the same row.
    if (!value.isString() || value.toString().isEmpty())
        return std::nullopt;
    return value.toString();
}

// ── RealtimeChannel ──────────────────────────────────────────────────────────────────────────

RealtimeChannel::RealtimeChannel(QString name, RealtimeClient* client)
    : QObject(client), m_name(std::move(name)), m_client(client)
{
}

// The bindings stay on the channel and are sent whole with each join, so a reconnect restores
// them. One added after a join reaches the server only with the next join.
void RealtimeChannel::onPostgresChanges(const QString& event, const QString& table, const QString& filter)
{
    QJsonObject binding{{QStringLiteral("event"), event},
                        {QStringLiteral("schema"), QStringLiteral("public")},
                        {QStringLiteral("table"), table}};
    if (!filter.isEmpty())
        binding.insert(QStringLiteral("filter"), filter);
    m_bindings.append(binding);
}

void RealtimeChannel::subscribe()
{
    m_wanted = true;
    if (m_client)
        m_client->ensureConnected();
    // Joins directly only when the socket is already up. Otherwise the wanted flag set above makes
    // onConnected join once the connection opens.
    if (m_client && m_client->isConnected())
        (void)m_client->join(this);
}

void RealtimeChannel::unsubscribe()
{
    if (!m_wanted)
        return;
    m_wanted = false;
    // Must come before the joined flag is cleared: leave tells the server only about a channel
    // that is still marked as joined.
    if (m_client)
        m_client->leave(this);
    m_joined = false;
    emit closed(QStringLiteral("unsubscribed"));
}

// ── RealtimeClient ───────────────────────────────────────────────────────────────────────────

RealtimeClient::RealtimeClient(BackendClient& backend, QObject* parent) : RealtimeClient(backend, Timing{}, parent) {}

// Only wires things up; the socket stays closed until the first channel subscribes.
RealtimeClient::RealtimeClient(BackendClient& backend, Timing timing, QObject* parent)
    : QObject(parent),
      m_backend(backend),
      m_timing(std::move(timing)),
      m_socket(new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this)),
      m_heartbeatTimer(new QTimer(this)),
      m_reconnectTimer(new QTimer(this))
{
    m_heartbeatTimer->setInterval(m_timing.heartbeatInterval);
    m_reconnectTimer->setSingleShot(true);
    connect(m_heartbeatTimer, &QTimer::timeout, this, &RealtimeClient::sendHeartbeat);
    connect(m_reconnectTimer, &QTimer::timeout, this, &RealtimeClient::openSocket);
    connect(m_socket, &QWebSocket::connected, this, &RealtimeClient::onConnected);
    connect(m_socket, &QWebSocket::disconnected, this, &RealtimeClient::onDisconnected);
    connect(m_socket, &QWebSocket::textMessageReceived, this, &RealtimeClient::onMessage);
    connect(&m_backend, &BackendClient::bearerTokenRenewed, this, &RealtimeClient::refreshAccessToken);
}

RealtimeClient::~RealtimeClient()
{
    // Disconnecting first keeps the abort from running onDisconnected, which would emit signals
    // and start the reconnect timer in the middle of destruction.
    m_socket->disconnect(this);
    m_socket->abort();
}

RealtimeChannel* RealtimeClient::channel(const QString& name)
{
    auto* channel = new RealtimeChannel(name, this);
    m_channels.append(channel);
    return channel;
}

void RealtimeClient::removeChannel(RealtimeChannel* channel)
{
    // The channel leaves the list before `closed` is emitted, so a slot that calls removeChannel
    // again returns here. It also frees the topic at once for a new channel of the same name,
    // though the old object is deleted later.
    if (!m_channels.removeOne(channel))
        return;
    channel->unsubscribe();
    channel->deleteLater();
}

void RealtimeClient::ensureConnected()
{
    // During a backoff wait this does nothing, so a new subscribe does not cut the wait short; its
    // channel is joined when the timer's attempt succeeds.
    if (!m_connected && !m_connecting && !m_reconnectTimer->isActive())
        openSocket();
}

void RealtimeClient::openSocket()
{
    // Set before opening, so that further subscribes do not open the socket again while the
    // handshake runs.
    m_connecting = true;
    m_socket->open(socketUrl(m_backend.baseAddress(), m_backend.publicKey()));
}

void RealtimeClient::onConnected()
{
    m_connecting = false;
    m_connected = true;
    m_reconnectAttempt = 0;
    // A heartbeat left unanswered on the previous connection would otherwise make the first tick
    // abort this new one.
    m_pendingHeartbeat.clear();
    m_heartbeatTimer->start();
    emit connectedChanged(true);
    for (RealtimeChannel* channel : std::as_const(m_channels)) {
        if (channel->m_wanted)
            (void)join(channel);
    }
}

void RealtimeClient::onDisconnected()
{
    const bool wasConnected = m_connected;
    m_connecting = false;
    m_connected = false;
    m_heartbeatTimer->stop();
    for (RealtimeChannel* channel : std::as_const(m_channels)) {
        channel->m_joined = false;
        // Without a join reference, sendAccessToken skips the channel until it has been joined
        // again with a fresh token.
        channel->m_joinRef.clear();
    }
    if (wasConnected)
        emit connectedChanged(false);
    const bool anyWanted = std::any_of(m_channels.cbegin(), m_channels.cend(),
                                       [](const RealtimeChannel* channel) { return channel->m_wanted; });
    // With no wanted channel the socket stays down, and the next subscribe opens it through
    // ensureConnected. An empty backoff list turns automatic reconnection off.
    if (!anyWanted || m_timing.reconnectBackoff.empty())
        return;
    // With the default waits of 1, 2, 5 and 10 s, the fifth loss in a row has attempt 4, which is
    // capped to step 3 and waits 10 s again. A successful connection resets the count.
    const size_t step = std::min(m_reconnectAttempt, m_timing.reconnectBackoff.size() - 1);
    ++m_reconnectAttempt;
    Log::console(lcBackend, "SupabaseUploader",
                 QStringLiteral("Realtime connection lost (%1); reconnecting in %2 ms")
                     .arg(m_socket->closeReason().isEmpty() ? m_socket->errorString() : m_socket->closeReason())
                     .arg(m_timing.reconnectBackoff[step].count()));
    m_reconnectTimer->start(m_timing.reconnectBackoff[step]);
}

QString RealtimeClient::send(const QString& topic, const QString& event, const QJsonObject& payload,
                             const QString& joinRef)
{
    // The counter is not reset on reconnect, so a ref is not reused during the client's life.
    const QString ref = QString::number(++m_nextRef);
    QJsonObject message{{QStringLiteral("topic"), topic},
                        {QStringLiteral("event"), event},
                        {QStringLiteral("payload"), payload},
                        {QStringLiteral("ref"), ref}};
    message.insert(QStringLiteral("join_ref"), joinRef.isEmpty() ? QJsonValue() : QJsonValue(joinRef));
    m_socket->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    return ref;
}

// Each tick checks the previous heartbeat before sending the next. At the default interval, one
// sent at 25 s and unanswered by 50 s aborts the socket, and onDisconnected then schedules the
// reconnect.
void RealtimeClient::sendHeartbeat()
{
    if (!m_pendingHeartbeat.isEmpty()) {
        // The last one was never answered: the connection is dead even if the socket has not noticed.
        m_socket->abort();
        return;
    }
    m_pendingHeartbeat = send(kPhoenixTopic, QStringLiteral("heartbeat"), {});
}

QCoro::Task<> RealtimeClient::join(QPointer<RealtimeChannel> channel)
{
    const QPointer<RealtimeClient> alive(this);
    const auto token = co_await m_backend.bearerToken();
    // Anything may have changed while the token was fetched: the client or channel deleted, the
    // channel unsubscribed, the connection lost. In the last case onConnected starts a new join.
    if (!alive || !channel || !channel->m_wanted || !m_connected)
        co_return;
    QJsonArray bindings;
    for (const QJsonObject& binding : std::as_const(channel->m_bindings))
        bindings.append(binding);
    QJsonObject payload{{QStringLiteral("config"), QJsonObject{{QStringLiteral("postgres_changes"), bindings}}}};
    if (token)
        payload.insert(QStringLiteral("access_token"), *token);
    // Remembered so that sendAccessToken can skip a channel whose join already carried the current
    // token.
    channel->m_accessToken = token.value_or(m_backend.publicKey());
    const QString topic = kTopicPrefix + channel->m_name;
    // A join names itself as its join reference: the ref that send() is about to take.
    channel->m_joinRef = QString::number(m_nextRef + 1);
    send(topic, QStringLiteral("phx_join"), payload, channel->m_joinRef);
}

void RealtimeClient::leave(RealtimeChannel* channel)
{
    if (m_connected && channel->m_joined)
        send(kTopicPrefix + channel->m_name, QStringLiteral("phx_leave"), {}, channel->m_joinRef);
    channel->m_joinRef.clear();
}

void RealtimeClient::refreshAccessToken()
{
    (void)sendAccessToken();
}

QCoro::Task<> RealtimeClient::sendAccessToken()
{
    const QPointer<RealtimeClient> alive(this);
    const std::optional<QString> bearer = co_await m_backend.bearerToken();
    // A connection lost during the await needs no token message, since each rejoin fetches the
    // token itself.
    if (!alive || !m_connected)
        co_return;
    // Without a bearer token the server falls back to the key the socket opened with.
    const QString token = bearer.value_or(m_backend.publicKey());
    for (RealtimeChannel* channel : std::as_const(m_channels)) {
        // A join already sent counts: the server takes the token after it, in order.
        if (!channel->m_wanted || channel->m_joinRef.isEmpty() || channel->m_accessToken == token)
            continue;
        // Recording the token makes repeated refreshes harmless: after a change from A to B one
        // message goes out, and a second refresh that still yields B sends nothing.
        channel->m_accessToken = token;
        channel->m_tokenRef = send(kTopicPrefix + channel->m_name, QStringLiteral("access_token"),
                                   {{QStringLiteral("access_token"), token}}, channel->m_joinRef);
    }
}

RealtimeChannel* RealtimeClient::channelForTopic(const QString& topic) const
{
    for (RealtimeChannel* channel : m_channels) {
        if (kTopicPrefix + channel->m_name == topic)
            return channel;
    }
    return nullptr;
}

void RealtimeClient::onMessage(const QString& text)
{
    // Text that is not a JSON object parses to an empty one, whose empty topic matches no channel,
    // so the message is dropped.
    const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
    const QString topic = message.value(QLatin1String("topic")).toString();
    const QString event = message.value(QLatin1String("event")).toString();
    const QJsonObject payload = message.value(QLatin1String("payload")).toObject();
    const QString ref = message.value(QLatin1String("ref")).toString();
    if (topic == kPhoenixTopic) {
        if (ref == m_pendingHeartbeat)
            m_pendingHeartbeat.clear();
        return;
    }
    RealtimeChannel* channel = channelForTopic(topic);
    if (!channel || !channel->m_wanted)
        return;
    if (event == QLatin1String("phx_reply"))
        handleReply(channel, ref, payload);
    else if (event == QLatin1String("postgres_changes"))
        deliver(channel, payload.value(QLatin1String("data")).toObject());
    else if (event == QLatin1String("phx_close") || event == QLatin1String("phx_error")) {
        // Both flags are cleared before the signal, so a slot that removes the channel finds it
        // already unsubscribed and causes neither a leave message nor a second `closed`.
        channel->m_wanted = false;
        channel->m_joined = false;
        emit channel->closed(event);
    }
}

void RealtimeClient::handleReply(RealtimeChannel* channel, const QString& ref, const QJsonObject& payload)
{
    const bool ok = payload.value(QLatin1String("status")).toString() == QLatin1String("ok");
    // A refused token ends the channel on the server, so the stream ends here too.
    if (!ok && !ref.isEmpty() && ref == channel->m_tokenRef) {
        refuse(channel, QStringLiteral("token"), payload);
        return;
    }
    // Drops replies to other requests, such as an accepted token, and a repeated reply to the
    // join, so `subscribed` is emitted once per join.
    if (ref != channel->m_joinRef || channel->m_joined)
        return;
    if (ok) {
        channel->m_joined = true;
        emit channel->subscribed();
        return;
    }
    refuse(channel, QStringLiteral("join"), payload);
}

void RealtimeClient::refuse(RealtimeChannel* channel, const QString& what, const QJsonObject& payload)
{
    // A reply without a reason yields an empty string, which is then what `closed` carries.
    const QString reason = payload.value(QLatin1String("response")).toObject().value(QLatin1String("reason")).toString();
    Log::console(lcBackend, "SupabaseUploader",
                 QStringLiteral("Realtime %1 of %2 refused: %3").arg(what, channel->m_name, reason));
    channel->m_wanted = false;
    channel->m_joined = false;
    emit channel->closed(reason);
}

void RealtimeClient::deliver(RealtimeChannel* channel, const QJsonObject& data)
{
    const auto type = changeType(data.value(QLatin1String("type")).toString());
    if (!type) {
        Log::console(lcBackend, "SupabaseUploader",
                     QStringLiteral("Realtime change on %1 without a known type; ignored").arg(channel->m_name));
        return;
    }
    // Fields absent from the message become empty objects or strings, so handlers must check for
    // the columns they read.
    emit channel->changed({.type = *type,
                           .table = data.value(QLatin1String("table")).toString(),
                           .record = data.value(QLatin1String("record")).toObject(),
                           .oldRecord = data.value(QLatin1String("old_record")).toObject()});
}
