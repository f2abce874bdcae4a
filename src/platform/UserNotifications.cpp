#include "platform/UserNotifications.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QUuid>
#include <QVariantMap>

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
constexpr int kCallTimeoutMs = 2000;
constexpr int kServerDefaultExpiry = -1;

}  // namespace

FreedesktopNotifications::FreedesktopNotifications(QString busAddress)
    : m_busAddress(std::move(busAddress)),
      m_connectionName(QStringLiteral("vestibrook-notifications-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
}

FreedesktopNotifications::~FreedesktopNotifications()
{
    if (!m_busAddress.isEmpty())
        QDBusConnection::disconnectFromBus(m_connectionName);
}

QString FreedesktopNotifications::serviceBody(const Notification& notification)
{
    QStringList parts;
    for (const QString& part : {notification.subtitle, notification.body})
        if (!part.isEmpty())
            parts << part;
    // Services that speak markup would read "<" and "&" as tags and entities.
    return parts.join(u'\n').toHtmlEscaped();
}

void FreedesktopNotifications::deliver(const Notification& notification, Finished finished)
{
    const QDBusConnection bus = m_busAddress.isEmpty() ? QDBusConnection::sessionBus()
                                                       : QDBusConnection::connectToBus(m_busAddress, m_connectionName);
    if (!bus.isConnected()) {
        finished(QStringLiteral("no session bus: ") + bus.lastError().message());
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
    call << QStringLiteral("Vestibrook") << uint(0) << QString() << notification.title << serviceBody(notification)
         << QStringList() << QVariantMap() << kServerDefaultExpiry;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kCallTimeoutMs));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [finished = std::move(finished)](QDBusPendingCallWatcher* done) {
                         const QDBusPendingReply<uint> reply = *done;
                         if (reply.isError())
                             finished(reply.error().name() + QStringLiteral(": ") + reply.error().message());
                         else
                             finished(std::nullopt);
                         done->deleteLater();
                     });
}

std::shared_ptr<UserNotifications> UserNotifications::system()
{
    static const auto notifications = std::make_shared<FreedesktopNotifications>();
    return notifications;
}
