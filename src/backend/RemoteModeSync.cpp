/*
 * Keeps the phone's remote-mode switch and its lapse time in step between this device's
 * `paired_devices` row and the host. Changes made here go out through update and resetExpiry;
 * changes made elsewhere arrive on a realtime channel and are passed to the host, as is a switch
 * that checkOnStartup finds still on. The three coroutines first ask the account whether this
 * device's row may be written, and do nothing otherwise. The check at launch also holds a weak
 * token, since it uses members again after its await.
 */
#include "backend/RemoteModeSync.h"

#include "backend/AccountLink.h"
#include "backend/BackendClient.h"
#include "backend/BackendRows.h"
#include "backend/MirrorHost.h"
#include "backend/RealtimeClient.h"
#include "backend/RealtimeSubscriptions.h"
#include "platform/Log.h"

#include <QRegularExpression>

namespace {

// Six hours: 6 x 3600 s = 21600 s.
constexpr qint64 kRemoteModeLifetimeSeconds = 21600;

QString expiryText()
{
    return BackendRows::timestampText(QDateTime::currentDateTimeUtc().addSecs(kRemoteModeLifetimeSeconds));
}

/// Only whole-second UTC text with a designator parses, as the backend writes it.
std::optional<QDateTime> parseExpiry(const QString& text)
{
    static const QRegularExpression form(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$)"));
    if (!form.match(text).hasMatch())
        return std::nullopt;
    const QDateTime parsed = QDateTime::fromString(text, Qt::ISODate);
    // The pattern checks only the shape of the text: a month of 13 passes it and is turned away
    // here.
    return parsed.isValid() ? std::optional<QDateTime>(parsed) : std::nullopt;
}

}  // namespace

RemoteModeSync::RemoteModeSync(const MirrorParts& parts, const std::shared_ptr<MirrorHost>& host)
    : m_client(parts.client), m_deviceId(parts.deviceId), m_account(parts.account), m_host(host)
{
}

RemoteModeSync::~RemoteModeSync() = default;

void RemoteModeSync::subscribe(RealtimeSubscriptions& realtime)
{
    if (realtime.has(RealtimeSubscriptions::Purpose::remoteMode))
        return;
    Log::realtime(QStringLiteral("subscribeRemoteMode called"));
    RealtimeChannel* channel =
        realtime.open(RealtimeSubscriptions::Purpose::remoteMode, QStringLiteral("public:paired_devices_mode"));
    channel->onPostgresChanges(QStringLiteral("*"), QStringLiteral("paired_devices"));
    // Shared by the two handlers below, which outlive this call: it tells a channel that ended
    // after joining from one that never joined.
    auto joined = std::make_shared<bool>(false);
    connect(channel, &RealtimeChannel::changed, this, &RemoteModeSync::handlePairedDeviceChange);
    connect(channel, &RealtimeChannel::subscribed, this, [joined] {
        *joined = true;
        Log::realtime(QStringLiteral("paired_devices remote_mode subscribed OK"));
    });
    // Not subscribed again in this run: the start-up check of the device row and the heartbeat
    // still find an unpairing. The client itself rejoins after a dropped connection.
    connect(channel, &RealtimeChannel::closed, this, [&realtime, joined](const QString& reason) {
        if (*joined) {
            Log::realtime(QStringLiteral("paired_devices remote_mode for-await loop ended"));
            return;
        }
        Log::realtime(QStringLiteral("paired_devices remote_mode subscribe failed: ") + reason);
        // Reached only when the join failed; a channel that had joined returned above and keeps
        // its place.
        realtime.leave(RealtimeSubscriptions::Purpose::remoteMode);
    });
    // Comes last, once the handlers are connected, so that no signal of the join is missed.
    channel->subscribe();
}

void RemoteModeSync::handlePairedDeviceChange(const RealtimeChange& change)
{
    const QLatin1String deviceKey("device_id");
    const QLatin1String userKey("user_id");
    const QString userId = m_account.userId().value_or(QString());
    if (change.type == RealtimeChange::Type::update) {
        // The channel listens to the table as a whole, so both the device and the account must
        // match; a comparison that gives anything but a definite true passes the row over.
        if (RealtimeChange::keyIs(change.record, deviceKey, m_deviceId) != true
            || RealtimeChange::keyIs(change.record, userKey, userId) != true)
            return;
        m_account.noteOwnRow(change.record);
        const QJsonValue remoteMode = change.record.value(QLatin1String("remote_mode"));
        const bool enabled = remoteMode.isBool() && remoteMode.toBool();
        Log::realtime(QStringLiteral("remote_mode changed: ") + Log::boolText(enabled));
        m_host->remoteModeChanged(enabled);
        return;
    }
    // Every account's deletes arrive here, each with an opaque key alone: only the key of this
    // device's row, as read from the account, ends the pairing.
    if (change.type != RealtimeChange::Type::remove || !m_account.isOwnRow(change.oldRecord))
        return;
    Log::console(lcBackend, "Vestibrook", QStringLiteral("paired_devices row deleted -- disconnecting"));
    m_host->disconnectedByRemote();
}

QCoro::Task<> RemoteModeSync::checkOnStartup()
{
    if (!m_account.canWriteOwnDeviceRow())
        co_return;
    const std::weak_ptr<const bool> alive(m_alive);
    const BackendQuery ownRow =
        m_account.ownDeviceRow().select(QStringLiteral("remote_mode, remote_mode_expires_at")).single();
    const std::optional<BackendResponse> answer = co_await answered(
        m_client->select(ownRow), alive,
        [](const QString& why) { Log::realtime(QStringLiteral("Failed to check remote_mode on startup: ") + why); });
    // A failed request ends the check without a word to the host, rather than reporting the mode
    // as off.
    if (!answer || !answer->value.isObject())
        co_return;
    const QJsonObject row = answer->value.toObject();
    const bool enabled = row.value(QLatin1String("remote_mode")).toBool(false);
    const QJsonValue expiryValue = row.value(QLatin1String("remote_mode_expires_at"));
    // A missing or unreadable time gives no expiry, and a switch that is on then counts as still
    // running.
    const std::optional<QDateTime> expiry =
        expiryValue.isString() ? parseExpiry(expiryValue.toString()) : std::nullopt;
    Log::realtime(QStringLiteral("startup remote_mode=") + Log::boolText(enabled) + QStringLiteral(" expires=")
                  + (expiryValue.isString() ? expiryValue.toString() : QStringLiteral("nil")));
    if (!enabled)
        co_return;
    // A lapse at this very moment counts as past. Switched on at 22:00, the mode lapses at 04:00;
    // a launch at 07:00 finds 04:00 <= 07:00, writes the switch off and does not tell the host
    // that the mode is on.
    if (expiry && *expiry <= QDateTime::currentDateTimeUtc()) {
        co_await update(false);
        if (!alive.expired())
            Log::realtime(QStringLiteral("remote_mode expired during sleep, cleared"));
        co_return;
    }
    m_host->remoteModeChanged(true);
}

QCoro::Task<> RemoteModeSync::update(bool enabled)
{
    if (!m_account.canWriteOwnDeviceRow())
        co_return;
    // The switch and its lapse go out in one request, so that the row never pairs a new switch
    // with an old time; switching off sets the time to null.
    const QJsonObject values{{"remote_mode", enabled},
                             {"remote_mode_expires_at", enabled ? QJsonValue(expiryText()) : QJsonValue()}};
    const BackendResponse answer = co_await m_client->update(m_account.ownDeviceRow(), values);
    if (answer.error)
        Log::realtime(QStringLiteral("Failed to update remote_mode: ") + answer.error->description());
    else
        Log::realtime(QStringLiteral("remote_mode updated to ") + Log::boolText(enabled));
}

QCoro::Task<> RemoteModeSync::resetExpiry()
{
    if (!m_account.canWriteOwnDeviceRow())
        co_return;
    const QJsonObject values{{"remote_mode_expires_at", expiryText()}};
    const BackendResponse answer = co_await m_client->update(m_account.ownDeviceRow(), values);
    if (answer.error)
        Log::realtime(QStringLiteral("Failed to reset remote_mode expiry: ") + answer.error->description());
}
