#include "platform/PowerAssertions.h"

#include "platform/Log.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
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
    // An assertion whose lock logind has not handed over yet has no descriptor.
    std::map<AssertionId, std::optional<QDBusUnixFileDescriptor>> held;
    AssertionId nextId = 1;
    bool failureReported = false;
    QObject calls;  // parent of the calls waiting for logind: they end with this object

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
    // The id is handed out at once; the lock joins it when logind answers.
    const AssertionId id = d->nextId++;
    d->held.emplace(id, std::nullopt);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kCallTimeoutMs), &d->calls);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &d->calls,
                     [this, id](QDBusPendingCallWatcher* answered) {
                         answered->deleteLater();
                         takeLock(id, *answered);
                     });
    return {kSuccess, id};
}

void LogindPowerAssertions::takeLock(AssertionId id, const QDBusPendingCall& answer)
{
    const QDBusPendingReply<QDBusUnixFileDescriptor> reply(answer);
    const auto assertion = d->held.find(id);
    // Released before logind answered: the late lock closes with the reply.
    if (assertion == d->held.end())
        return;
    if (reply.isError()) {
        d->reportOnce(QStringLiteral("logind refused an inhibitor lock: %1").arg(reply.error().message()));
        d->held.erase(assertion);
        return;
    }
    if (!reply.value().isValid()) {
        d->reportOnce(QStringLiteral("logind answered without an inhibitor lock"));
        d->held.erase(assertion);
        return;
    }
    assertion->second = reply.value();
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
