/*
 * Picks the id and the name under which this computer is known, with the id settled at the first
 * call and held in a function-local static.
 */
#include "backend/DeviceIdentity.h"

#include "platform/Defaults.h"
#include "platform/PlatformIdentity.h"

#include <QSysInfo>
#include <QUuid>

namespace DeviceIdentity {

QString deviceId()
{
    static const QString deviceId = deviceIdFrom(PlatformIdentity::hardwareUUID(), *Defaults::standard());
    return deviceId;
}

QString deviceIdFrom(const std::optional<QString>& hardwareUUID, Defaults& store)
{
    if (hardwareUUID)
        return *hardwareUUID;
    const QString key = QStringLiteral("vestibrook_device_id");
    if (store.contains(key))
        return store.string(key);
    // QUuid writes lower-case hex; the upper-cased text is what gets stored, so later runs read
    // back the same id.
    const QString made = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    store.set(key, made);
    return made;
}

QString deviceName()
{
    const QString name = QSysInfo::machineHostName();
    return name.isEmpty() ? QStringLiteral("Computer") : name;
}

}  // namespace DeviceIdentity
