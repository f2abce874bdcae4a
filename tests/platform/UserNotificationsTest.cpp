// Notices through org.freedesktop.Notifications on a private bus, served by a stand-in of the
// notification service that keeps what it is asked to show.

#include "platform/UserNotifications.h"

#include "support/EventLoop.h"
#include "support/TempHome.h"

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QProcess>
#include <QVariantMap>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Qt takes the interface name for exported slots from the class info below. Without it the slot
// would be exported under a name made from the class, and a call addressed to the notification
// interface would not reach it.
class NotificationServiceStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Shown {
        QString appName;
        QString summary;
        QString body;
        int expiry = 0;
    };
    QList<Shown> shown;

public slots:
    // The D-Bus signature follows from these C++ types, so the unused parameters have to stay: a
    // call is matched by its argument types as well as by its name. The returned id is the new
    // count, so the first notice gets 1.
    uint Notify(const QString& appName, uint /*replacesId*/, const QString& /*icon*/, const QString& summary,
                const QString& body, const QStringList& /*actions*/, const QVariantMap& /*hints*/, int expiry)
    {
        shown.append({appName, summary, body, expiry});
        return uint(shown.size());
    }
};

/// A message bus of the test's own, ended with the test.
class PrivateBus {
public:
    // The daemon listens on a socket in the given folder and prints the address it chose as a line
    // on its standard output, which is read back here.
    explicit PrivateBus(const QString& folder)
    {
        m_daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                       QStringLiteral("--print-address=1"),
                                                       QStringLiteral("--address=unix:dir=") + folder});
        // The wait also ends when the daemon quits, so a failed start does not use up the ten
        // seconds; the line read is then empty.
        if (m_daemon.waitForStarted(5000) &&
            waitUntil([&] { return m_daemon.canReadLine() || m_daemon.state() != QProcess::Running; }, 10s))
            address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    }
    ~PrivateBus()
    {
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(5000))
            m_daemon.kill();
    }

    // Empty when the daemon did not start or printed nothing; tests check this before they
    // connect.
    QString address;

private:
    QProcess m_daemon;
};

// The angle brackets and the ampersand in the body are there to show whether the text is escaped
// on its way to the service.
const UserNotifications::Notification kNotice{.title = QStringLiteral("Codex is not installed"),
                                              .subtitle = QStringLiteral("Install command copied to clipboard"),
                                              .body = QStringLiteral("Paste <it> & run")};

// The outer optional is empty when the completion was not called within ten seconds. The inner one
// is what the completion got: empty for a notice that was delivered, otherwise the error text.
std::optional<std::optional<QString>> deliverAndWait(UserNotifications& notifications)
{
    std::optional<std::optional<QString>> outcome;
    notifications.deliver(kNotice, [&](const std::optional<QString>& error) { outcome = error; });
    waitUntil([&] { return outcome.has_value(); }, 10s);
    return outcome;
}

using UserNotificationsTest = TempHomeTest;

}  // namespace

TEST_F(UserNotificationsTest, WithoutABusTheDeliveryFailsAtOnce)
{
    // No socket exists at this path in the fresh folder, so connecting fails without a daemon.
    FreedesktopNotifications notifications(QStringLiteral("unix:path=") + tempHome.temp() + QStringLiteral("/no-bus"));
    std::optional<QString> error;
    bool finished = false;
    notifications.deliver(kNotice, [&](const std::optional<QString>& e) {
        finished = true;
        error = e;
    });
    EXPECT_TRUE(finished) << "no event loop needed to learn there is no bus";
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->startsWith("no session bus")) << error->toStdString();
}

TEST_F(UserNotificationsTest, TheServiceShowsTheTitleAndTheSubtitleAboveTheBodyAsPlainText)
{
    PrivateBus bus(tempHome.temp());
    ASSERT_FALSE(bus.address.isEmpty()) << "dbus-daemon did not start";
    FreedesktopNotifications notifications(bus.address);
    // The bus runs but nobody owns the service's name yet. The same object delivers again below,
    // which shows that one failure does not spoil later deliveries.
    const auto noService = deliverAndWait(notifications);
    ASSERT_TRUE(noService);
    ASSERT_TRUE(*noService) << "nobody on the bus shows notices";
    EXPECT_TRUE((*noService)->contains("ServiceUnknown")) << (*noService)->toStdString();

    NotificationServiceStandIn service;
    QDBusConnection serviceBus = QDBusConnection::connectToBus(bus.address, QStringLiteral("notification-service"));
    // The object is registered before the name, so whoever finds the name on the bus finds the
    // object behind it too.
    ASSERT_TRUE(serviceBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                          QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(serviceBus.registerService(QStringLiteral("org.freedesktop.Notifications")));
    const auto shown = deliverAndWait(notifications);
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, std::nullopt);
    ASSERT_EQ(service.shown.size(), 1);
    EXPECT_EQ(service.shown[0].appName, "Vestibrook");
    EXPECT_EQ(service.shown[0].summary, "Codex is not installed");
    // The subtitle becomes the first line of the body, and the special characters of the notice's
    // own body arrive as entities.
    EXPECT_EQ(service.shown[0].body, "Install command copied to clipboard\nPaste &lt;it&gt; &amp; run");
    EXPECT_EQ(service.shown[0].expiry, -1) << "the service's own display time";
    // Connections are kept by name for the whole process, so this one is closed explicitly, while
    // its bus is still running.
    QDBusConnection::disconnectFromBus(QStringLiteral("notification-service"));
}

#include "UserNotificationsTest.moc"
