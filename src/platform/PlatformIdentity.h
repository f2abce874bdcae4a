#pragma once

#include <QString>
#include <QStringList>

#include <optional>

/// This machine's own identity, as far as this app may see it.
namespace PlatformIdentity {

/// Where systemd and D-Bus keep the machine id, in the order they are read.
inline const QStringList machineIdPaths{QStringLiteral("/etc/machine-id"), QStringLiteral("/var/lib/dbus/machine-id")};

/// A stable id of this machine that only this app derives: the machine id of the first file in
/// `paths` that holds a valid one, keyed with this app's own id (HMAC-SHA256, the way systemd
/// makes application-specific ids), as an upper-case UUID. The machine id itself never leaves
/// this function, since other programs use it too. Absent when no file holds a valid id.
[[nodiscard]] std::optional<QString> hardwareUUID(const QStringList& paths = machineIdPaths);

}  // namespace PlatformIdentity
