#pragma once

#include <QString>

#include <array>
#include <optional>

/// The island's size.
enum class DisplayMode { minimal, compact, expanded };

namespace DisplayModes {
inline constexpr std::array allCases{DisplayMode::minimal, DisplayMode::compact, DisplayMode::expanded};
[[nodiscard]] QString rawValue(DisplayMode mode);
/// Exact, case-sensitive match of the whole string.
[[nodiscard]] std::optional<DisplayMode> fromRawValue(const QString& raw);
}  // namespace DisplayModes
