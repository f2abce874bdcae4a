#pragma once

#include <QDateTime>
#include <QStringView>

#include <optional>

namespace ConversationReader::detail {

/// The form both agents write ("2026-01-31T09:15:42.123Z", or without the fraction), read
/// without the general parser: a pass reads one from nearly every line. Absent for any other
/// form, and for a date or time out of range, which the general parser decides.
[[nodiscard]] std::optional<QDateTime> plainUtcTimestamp(QStringView text);

}  // namespace ConversationReader::detail
