#pragma once

#include <QProcess>
#include <QString>

#include <memory>

class QDBusVirtualObject;

/// A private session bus (its own dbus-daemon) on which a stand-in owns a service's name and
/// never answers a call: a locked keyring, a hung logind. Stopped with the object.
class SilentDBusService {
public:
    explicit SilentDBusService(QString serviceName = QStringLiteral("org.freedesktop.secrets"));
    ~SilentDBusService();
    Q_DISABLE_COPY_MOVE(SilentDBusService)

    /// Starts the bus and takes the name; false when either failed.
    bool start();
    /// The bus, for DBUS_SESSION_BUS_ADDRESS.
    [[nodiscard]] const QString& address() const { return m_address; }

private:
    QString m_serviceName;
    QProcess m_daemon;
    QString m_address;
    std::unique_ptr<QDBusVirtualObject> m_silence;
};
