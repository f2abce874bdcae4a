#pragma once

#include <QByteArray>

class QJsonObject;
class QJsonValue;

/// JSON text with the members of every object sorted by key, as the peers (the phone,
/// the backend and earlier versions of the app) produce it: the one writer of
/// de-duplication keys, signatures and similar texts that are compared byte for byte.
namespace SortedJson {

/// Compact form: no blanks, "/" written as "\/", control characters escaped,
/// other characters as UTF-8; integers without a fraction.
[[nodiscard]] QByteArray compact(const QJsonValue& value);
[[nodiscard]] QByteArray compact(const QJsonObject& object);

/// Indented form with sorted keys, for configuration files people also read.
[[nodiscard]] QByteArray pretty(const QJsonObject& object);

}  // namespace SortedJson
