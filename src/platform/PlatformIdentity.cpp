#include "platform/PlatformIdentity.h"

#include <QFile>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QUuid>

namespace PlatformIdentity {

namespace {

// This app's own key: a machine gives every app that uses its own key an unrelated id.
constexpr QUuid kApplicationId(0xd1623f03, 0x6716, 0x4dc4, 0xa6, 0xc8, 0x02, 0x4c, 0x0c, 0x0b, 0x58, 0xb3);

// 32 hex digits on one line; a system that has not set its id yet writes "uninitialized" or nothing.
std::optional<QByteArray> machineIdIn(const QString& path)
{
    static const QRegularExpression valid(QStringLiteral("^[0-9a-fA-F]{32}$"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QString text = QString::fromLatin1(file.read(64)).trimmed();
    const QByteArray id = QByteArray::fromHex(text.toLatin1());
    if (!valid.match(text).hasMatch() || id == QByteArray(16, '\0'))
        return std::nullopt;
    return id;
}

}  // namespace

std::optional<QString> hardwareUUID(const QStringList& paths)
{
    for (const QString& path : paths) {
        const std::optional<QByteArray> machineId = machineIdIn(path);
        if (!machineId)
            continue;
        QByteArray bytes = QMessageAuthenticationCode::hash(kApplicationId.toRfc4122(), *machineId,
                                                            QCryptographicHash::Sha256)
                               .left(16);
        bytes[6] = char((bytes[6] & 0x0f) | 0x40);  // version 4
        bytes[8] = char((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
        return QUuid::fromRfc4122(bytes).toString(QUuid::WithoutBraces).toUpper();
    }
    return std::nullopt;
}

}  // namespace PlatformIdentity
