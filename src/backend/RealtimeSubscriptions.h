#pragma once

#include <QHash>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class BackendClient;
class RealtimeChannel;
class RealtimeClient;
struct RealtimeChange;

/// The mirror's realtime connection and the one channel it keeps per purpose. Main thread only,
/// like the connection itself.
class RealtimeSubscriptions {
public:
    enum class Purpose { permissions, remoteCommands, remoteMode, projectPreferences, userSettings };
    using ChangeHandler = std::function<void(const RealtimeChange&)>;

    /// `client` must outlive this object.
    RealtimeSubscriptions(BackendClient& client, std::chrono::milliseconds resubscribeDelay);
    ~RealtimeSubscriptions();

    [[nodiscard]] bool has(Purpose purpose) const;
    [[nodiscard]] bool isJoined(Purpose purpose) const;

    /// Hears every change of `table` on the channel `name`, handing each to `handler`, and
    /// subscribes again `resubscribeDelay` after its stream ends.
    void keep(Purpose purpose, const QString& name, const QString& table, const ChangeHandler& handler,
              const std::function<void()>& onSubscribed = {});
    /// Joins the channel of an account-bound table, leaving the purpose's earlier one first so
    /// no listener of an earlier account keeps applying its values. `onFailure` hears a join
    /// that ended before it succeeded.
    void join(Purpose purpose, const QString& name, const QString& table, const QString& filter,
              const ChangeHandler& handler, const std::function<void(const QString& reason)>& onFailure,
              const std::function<void()>& onSubscribed);
    /// A new channel for the purpose, for a caller that subscribes it itself.
    [[nodiscard]] RealtimeChannel* open(Purpose purpose, const QString& name);
    void leave(Purpose purpose);

    /// Hands the current bearer token to every joined channel.
    void refreshAccessToken();

private:
    std::chrono::milliseconds m_resubscribeDelay;
    std::unique_ptr<RealtimeClient> m_realtime;
    QHash<Purpose, QPointer<RealtimeChannel>> m_channels;
};
