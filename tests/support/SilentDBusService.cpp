/*
 * Runs a private bus whose one registered object swallows calls, so a caller waits until its own
 * timeout. start() goes step by step from daemon to printed address to connection to service name,
 * and the destructor undoes however much of that was reached.
 */
#include "support/SilentDBusService.h"

#include "support/EventLoop.h"

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QDir>
#include <QStandardPaths>

using namespace std::chrono_literals;

namespace {

const QString kConnectionName = QStringLiteral("silent-service");

// Takes every call to every path and answers none.
class Silence final : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    // Returning true tells Qt the call was dealt with, so it sends no error reply that would end
    // the caller's wait.
    bool handleMessage(const QDBusMessage&, const QDBusConnection&) override { return true; }
};

}  // namespace

SilentDBusService::SilentDBusService(QString serviceName) : m_serviceName(std::move(serviceName)) {}

SilentDBusService::~SilentDBusService()
{
    // The address is set just before connecting, so an empty one means there is no connection to
    // drop.
    if (!m_address.isEmpty())
        QDBusConnection::disconnectFromBus(kConnectionName);
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.kill();
        m_daemon.waitForFinished(5000);
    }
}

bool SilentDBusService::start()
{
    m_daemon.start(QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                    QStringLiteral("--address=unix:dir=") + QDir::tempPath()});
    if (!m_daemon.waitForStarted(5000))
        return false;
    // The daemon prints its address once it accepts connections.
    if (!waitUntil([&] { return m_daemon.canReadLine() || m_daemon.waitForReadyRead(50); }, 10s))
        return false;
    m_address = QString::fromLatin1(m_daemon.readLine().trimmed());
    QDBusConnection bus = QDBusConnection::connectToBus(m_address, kConnectionName);
    m_silence = std::make_unique<Silence>();
    // The object is registered before the name is claimed, so calls sent to the name already find
    // it.
    return bus.isConnected() && bus.registerVirtualObject(QStringLiteral("/"), m_silence.get(), QDBusConnection::SubPath)
           && bus.registerService(m_serviceName);
}
