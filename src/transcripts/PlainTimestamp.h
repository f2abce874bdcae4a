#pragma once

#include <QByteArrayView>
#include <QDateTime>
#include <QStringView>

#include <optional>

namespace ConversationReader::detail {

/// The form both agents write ("2026-01-31T09:15:42.123Z", or without the fraction), read
/// without the general parser: a pass reads one from nearly every line. Absent for any other
/// form, and for a date or time out of range, which the general parser decides.
[[nodiscard]] std::optional<QDateTime> plainUtcTimestamp(QStringView text);
/// The same form as written in a JSON string, before decoding: no escape spells any of it.
[[nodiscard]] std::optional<QDateTime> plainUtcTimestamp(QByteArrayView text);

}  // namespace ConversationReader::detail
