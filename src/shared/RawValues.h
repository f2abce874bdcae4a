#pragma once

#include <QLatin1String>
#include <QString>

#include <array>
#include <optional>
#include <utility>

/// The raw string values of an enumeration, in declaration order; one table per enumeration
/// gives both directions of the mapping.
template <typename Enum, std::size_t N>
struct RawValueTable {
    std::array<std::pair<Enum, const char*>, N> entries;

    [[nodiscard]] QString rawValue(Enum value) const { return rawText(value); }

    /// The raw value as a view of the table's own text, for texts that only pass it on.
    [[nodiscard]] QLatin1StringView rawText(Enum value) const
    {
        for (const auto& [e, raw] : entries)
            if (e == value)
                return QLatin1StringView(raw);
        return {};
    }

    /// Exact, case-sensitive match of the whole string.
    [[nodiscard]] std::optional<Enum> fromRawValue(const QString& raw) const
    {
        for (const auto& [e, text] : entries)
            if (raw == QLatin1String(text))
                return e;
        return std::nullopt;
    }
};
