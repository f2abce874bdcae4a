#pragma once

#include <QProcess>
#include <QString>

#include <memory>

class QDBusVirtualObject;

/// A private session bus (its own dbus-daemon) on which a stand-in owns the Secret Service's name
/// and never answers a call: a locked or hung keyring. Stopped with the object.
class SilentSecretService {
public:
    SilentSecretService();
    ~SilentSecretService();
    SilentSecretService(const SilentSecretService&) = delete;
    SilentSecretService& operator=(const SilentSecretService&) = delete;

    /// Starts the bus and takes the name; false when either failed.
    bool start();
    /// The bus, for DBUS_SESSION_BUS_ADDRESS.
    [[nodiscard]] const QString& address() const { return m_address; }

private:
    QProcess m_daemon;
    QString m_address;
    std::unique_ptr<QDBusVirtualObject> m_silence;
};
