#pragma once

#include <QString>

#include <array>
#include <optional>

/// The tabs of the settings window.
enum class SettingsTab { general, pairing, character, notifications, agents };

namespace SettingsTabs {
inline constexpr std::array allCases{SettingsTab::general, SettingsTab::pairing, SettingsTab::character,
                                     SettingsTab::notifications, SettingsTab::agents};
[[nodiscard]] QString rawValue(SettingsTab tab);
/// Exactly one of the five raw values; nothing for any other text.
[[nodiscard]] std::optional<SettingsTab> fromRawValue(const QString& raw);
}  // namespace SettingsTabs
