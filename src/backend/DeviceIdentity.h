#pragma once

#include <QString>

#include <optional>

class Defaults;

/// How this computer names itself to the backend.
namespace DeviceIdentity {

/// This computer's id in every backend row and filter: the machine's app-specific id (so it
/// survives a reset of the settings and a reinstall), else the id kept in the standard defaults
/// ("vestibrook_device_id"), else a new random one stored there. Computed once per process;
/// safe from any thread.
[[nodiscard]] QString deviceId();

/// The choice `deviceId` makes, from the machine's id when it has one and from `store`.
[[nodiscard]] QString deviceIdFrom(const std::optional<QString>& hardwareUUID, Defaults& store);

/// The computer's host name, "Mac" when it has none.
[[nodiscard]] QString deviceName();

}  // namespace DeviceIdentity
