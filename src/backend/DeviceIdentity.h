#pragma once

#include <QString>

/// How this computer names itself to the backend.
namespace DeviceIdentity {

/// This computer's id in every backend row and filter: a random install id made on first use and
/// kept in the standard defaults ("vestibrook_device_id"). The machine id is never sent: it is meant
/// to stay on the machine, and a fresh install id also lets a reinstall pair as a new device.
/// Computed once per process; safe from any thread.
[[nodiscard]] QString deviceId();

/// The computer's host name, "Mac" when it has none.
[[nodiscard]] QString deviceName();

}  // namespace DeviceIdentity
