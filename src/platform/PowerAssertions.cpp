#include "platform/PowerAssertions.h"

#include "platform/Log.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>

#include <map>

namespace {

const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kPrivateBusName = QStringLiteral("vestibrook-power-assertions");
constexpr int kCallTimeoutMs = 2000;

}  // namespace

struct LogindPowerAssertions::Private {
    QString busAddress;
    std::optional<QDBusConnection> bus;
    std::map<AssertionId, QDBusUnixFileDescriptor> held;
    AssertionId nextId = 1;
    bool failureReported = false;

    // One console line per process for a missing service, however often it is asked.
    void reportOnce(const QString& message)
    {
        if (failureReported)
            return;
        failureReported = true;
        Log::console(lcPlatform, "PowerAssertions", message);
    }

    QDBusConnection& connection()
    {
        if (!bus)
            bus = busAddress.isEmpty() ? QDBusConnection::systemBus()
                                       : QDBusConnection::connectToBus(busAddress, kPrivateBusName);
        return *bus;
    }
};

LogindPowerAssertions::LogindPowerAssertions(QString busAddress) : d(std::make_unique<Private>())
{
    d->busAddress = std::move(busAddress);
}

LogindPowerAssertions::~LogindPowerAssertions()
{
    if (!d->busAddress.isEmpty() && d->bus)
        QDBusConnection::disconnectFromBus(kPrivateBusName);
}

QString LogindPowerAssertions::inhibitWhat(const QString& type)
{
    // logind knows no "network client" lock; staying out of idle is what keeps the machine reachable.
    if (type == QLatin1String("PreventSystemSleep"))
        return QStringLiteral("sleep");
    if (type == QLatin1String("PreventUserIdleSystemSleep") || type == QLatin1String("NetworkClientActive"))
        return QStringLiteral("idle");
    return QStringLiteral("idle:sleep");
}

PowerAssertions::Created LogindPowerAssertions::create(const QString& type, int /*level*/, const QString& name)
{
    // logind locks have no level: a lock is either held or not.
    QDBusConnection& bus = d->connection();
    if (!bus.isConnected()) {
        d->reportOnce(QStringLiteral("No system D-Bus (%1); the machine cannot be kept awake")
                          .arg(bus.lastError().message()));
        return {kUnsupported, 0};
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager,
                                                       QStringLiteral("Inhibit"));
    call << inhibitWhat(type) << QStringLiteral("Vestibrook") << name << QStringLiteral("block");
    const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        d->reportOnce(QStringLiteral("logind refused an inhibitor lock: %1").arg(reply.errorMessage()));
        return {reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ? kUnsupported : kError, 0};
    }
    const auto fd = reply.arguments().constFirst().value<QDBusUnixFileDescriptor>();
    if (!fd.isValid()) {
        d->reportOnce(QStringLiteral("logind answered without an inhibitor lock"));
        return {kError, 0};
    }
    const AssertionId id = d->nextId++;
    d->held.emplace(id, fd);
    return {kSuccess, id};
}

int LogindPowerAssertions::release(AssertionId id)
{
    // Dropping the descriptor closes it, which ends the lock.
    return d->held.erase(id) > 0 ? kSuccess : kNotFound;
}

std::shared_ptr<PowerAssertions> PowerAssertions::system()
{
    static const auto assertions = std::make_shared<LogindPowerAssertions>();
    return assertions;
}
