/*
 * Keeps the remote mode flag and its expiry in the device's own backend row. At startup the row is
 * read: a mode still in force is announced to the host, while one whose expiry has passed is
 * switched off in the row and not announced. Turning the mode on writes a fresh expiry with it,
 * turning it off clears the expiry, and a reset moves the expiry alone. Nothing is read or written
 * unless the account may write its own device row.
 */
#include "backend/BackendMirrorPrivate.h"

#include "backend/BackendClient.h"
#include "backend/BackendRows.h"

namespace {

// Six hours, counted from the moment of the write: a mode enabled at 08:00:00 UTC expires at
// 14:00:00 UTC.
constexpr qint64 kRemoteModeLifetimeSeconds = 21600;

QString expiryText()
{
    return BackendRows::timestampText(QDateTime::currentDateTimeUtc().addSecs(kRemoteModeLifetimeSeconds));
}

/// Only whole-second UTC text with a designator parses, as the backend writes it.
std::optional<QDateTime> parseExpiry(const QString& text)
{
    // Qt::ISODate alone would also take text without a designator and read it as local time,
    // shifting the expiry by the zone's offset.
    static const QRegularExpression form(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$)"));
    if (!form.match(text).hasMatch())
        return std::nullopt;
    // The form still admits impossible dates such as month 13, hence the validity check.
    const QDateTime parsed = QDateTime::fromString(text, Qt::ISODate);
    return parsed.isValid() ? std::optional<QDateTime>(parsed) : std::nullopt;
}

}  // namespace

QCoro::Task<> BackendMirror::checkRemoteModeOnStartup()
{
    if (!d->m_account.canWriteOwnDeviceRow())
        co_return;
    const QPointer<BackendMirror> alive(this);
    const BackendResponse answer = co_await d->m_client->select(
        d->m_account.ownDeviceRow().select(QStringLiteral("remote_mode, remote_mode_expires_at")).single());
    if (!alive)
        co_return;
    if (answer.error) {
        realtimeLog(QStringLiteral("Failed to check remote_mode on startup: ") + answer.error->description());
        co_return;
    }
    if (!answer.value.isObject())
        co_return;
    const QJsonObject row = answer.value.toObject();
    const bool enabled = row.value(QLatin1String("remote_mode")).toBool(false);
    const QJsonValue expiryValue = row.value(QLatin1String("remote_mode_expires_at"));
    const std::optional<QDateTime> expiry =
        expiryValue.isString() ? parseExpiry(expiryValue.toString()) : std::nullopt;
    realtimeLog(QStringLiteral("startup remote_mode=") + (enabled ? QStringLiteral("true") : QStringLiteral("false"))
                + QStringLiteral(" expires=") + (expiryValue.isString() ? expiryValue.toString() : QStringLiteral("nil")));
    if (!enabled)
        co_return;
    // A missing or unparsable expiry counts as none, so the mode is announced. An expiry equal to
    // the current time has already passed.
    if (expiry && *expiry <= QDateTime::currentDateTimeUtc()) {
        co_await updateRemoteMode(false);
        if (alive)
            realtimeLog(QStringLiteral("remote_mode expired during sleep, cleared"));
        co_return;
    }
    d->m_host->remoteModeChanged(true);
}

QCoro::Task<> BackendMirror::updateRemoteMode(bool enabled)
{
    if (!d->m_account.canWriteOwnDeviceRow())
        co_return;
    // The explicit null empties the expiry column; leaving the key out would keep the old time.
    const QJsonObject values{{"remote_mode", enabled},
                             {"remote_mode_expires_at", enabled ? QJsonValue(expiryText()) : QJsonValue()}};
    const BackendResponse answer = co_await d->m_client->update(d->m_account.ownDeviceRow(), values);
    if (answer.error)
        realtimeLog(QStringLiteral("Failed to update remote_mode: ") + answer.error->description());
    else
        realtimeLog(QStringLiteral("remote_mode updated to ") + (enabled ? QStringLiteral("true") : QStringLiteral("false")));
}

QCoro::Task<> BackendMirror::resetRemoteModeExpiry()
{
    if (!d->m_account.canWriteOwnDeviceRow())
        co_return;
    // The flag itself is left out, so a reset cannot turn the mode on or off.
    const QJsonObject values{{"remote_mode_expires_at", expiryText()}};
    const BackendResponse answer = co_await d->m_client->update(d->m_account.ownDeviceRow(), values);
    if (answer.error)
        realtimeLog(QStringLiteral("Failed to reset remote_mode expiry: ") + answer.error->description());
}
