#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

/// A string member of a vendor's answer or a token file; absent when missing or of another type.
[[nodiscard]] inline std::optional<QString> stringIn(const QJsonObject& object, const char* key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}
