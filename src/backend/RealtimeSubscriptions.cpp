/*
 * Tracks one channel per purpose on a RealtimeClient of its own and hands row changes to plain
 * callbacks. A channel opened by keep is replaced after it closes, while one opened by join
 * reports its end to the caller. A dropped connection takes neither path: the client rejoins its
 * channels without emitting `closed`, and the subscribed callback runs again after each rejoin.
 */
#include "backend/RealtimeSubscriptions.h"

#include "backend/RealtimeClient.h"

#include <QTimer>

RealtimeSubscriptions::RealtimeSubscriptions(BackendClient& client, std::chrono::milliseconds resubscribeDelay)
    : m_resubscribeDelay(resubscribeDelay), m_realtime(std::make_unique<RealtimeClient>(client))
{
}

RealtimeSubscriptions::~RealtimeSubscriptions() = default;

bool RealtimeSubscriptions::has(Purpose purpose) const
{
    // The map holds guarded pointers, so a channel that was deleted counts as absent, as it does
    // between a close and the reopening in keep.
    return !m_channels.value(purpose).isNull();
}

bool RealtimeSubscriptions::isJoined(Purpose purpose) const
{
    const QPointer<RealtimeChannel> channel = m_channels.value(purpose);
    return channel && channel->isJoined();
}

void RealtimeSubscriptions::keep(Purpose purpose, const QString& name, const QString& table,
                                 const ChangeHandler& handler, const std::function<void()>& onSubscribed)
{
    RealtimeChannel* channel = open(purpose, name);
    channel->onPostgresChanges(QStringLiteral("*"), table);
    // Using the client as context ends these connections, and the pending reopen timer, when the
    // client is destroyed.
    RealtimeClient* context = m_realtime.get();
    if (handler)
        QObject::connect(channel, &RealtimeChannel::changed, context, handler);
    if (onSubscribed)
        QObject::connect(channel, &RealtimeChannel::subscribed, context, onSubscribed);
    QObject::connect(channel, &RealtimeChannel::closed, context,
                     [this, purpose, name, table, handler, onSubscribed, channel] {
                         // This runs inside the channel's own signal, which works because
                         // removeChannel defers the deletion. The reopening builds a new channel
                         // from the captured copies, since the arguments were references.
                         m_realtime->removeChannel(channel);
                         QTimer::singleShot(m_resubscribeDelay, m_realtime.get(),
                                            [this, purpose, name, table, handler, onSubscribed] {
                                                keep(purpose, name, table, handler, onSubscribed);
                                            });
                     });
    channel->subscribe();
}

// `handler` and `onFailure` are called unchecked and must not be empty; only `onSubscribed` may
// be.
void RealtimeSubscriptions::join(Purpose purpose, const QString& name, const QString& table, const QString& filter,
                                 const ChangeHandler& handler,
                                 const std::function<void(const QString& reason)>& onFailure,
                                 const std::function<void()>& onSubscribed)
{
    // Has to precede open, which overwrites the purpose's entry and would lose track of the old
    // channel.
    leave(purpose);
    RealtimeChannel* channel = open(purpose, name);
    channel->onPostgresChanges(QStringLiteral("*"), table, filter);
    RealtimeClient* context = m_realtime.get();
    QObject::connect(channel, &RealtimeChannel::changed, context, handler);
    QObject::connect(channel, &RealtimeChannel::subscribed, context, [onSubscribed] {
        if (onSubscribed)
            onSubscribed();
    });
    QObject::connect(channel, &RealtimeChannel::closed, context, [channel, onFailure](const QString& reason) {
        if (!channel->isJoined())
            onFailure(reason);
    });
    channel->subscribe();
}

RealtimeChannel* RealtimeSubscriptions::open(Purpose purpose, const QString& name)
{
    RealtimeChannel* channel = m_realtime->channel(name);
    m_channels.insert(purpose, channel);
    return channel;
}

void RealtimeSubscriptions::leave(Purpose purpose)
{
    // The entry is taken out first, so callbacks that run during the removal already see the
    // purpose as free.
    if (const QPointer<RealtimeChannel> channel = m_channels.take(purpose))
        m_realtime->removeChannel(channel);
}

void RealtimeSubscriptions::refreshAccessToken()
{
    m_realtime->refreshAccessToken();
}
