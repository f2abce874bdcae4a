#pragma once

#include <QColor>
#include <QDateTime>
#include <QString>

#include <array>
#include <optional>

/// The mascot the user chose.
enum class CharacterStyle { cat, ghost, octopus };

/// What the mascot expresses; each mood has a colour. Derived, never stored or sent.
enum class ClaudeMood { ready, working, focused, tired, thinking, done, night, dead, multi, turbo, permission, compacting };

namespace CharacterStyles {
inline constexpr std::array allCases{CharacterStyle::cat, CharacterStyle::ghost, CharacterStyle::octopus};
[[nodiscard]] QString rawValue(CharacterStyle style);
[[nodiscard]] std::optional<CharacterStyle> fromRawValue(const QString& raw);
}  // namespace CharacterStyles

namespace ClaudeMoods {
inline constexpr std::array allCases{ClaudeMood::ready,   ClaudeMood::working, ClaudeMood::focused,    ClaudeMood::tired,
                                     ClaudeMood::thinking, ClaudeMood::done,   ClaudeMood::night,      ClaudeMood::dead,
                                     ClaudeMood::multi,   ClaudeMood::turbo,   ClaudeMood::permission, ClaudeMood::compacting};
[[nodiscard]] QString rawValue(ClaudeMood mood);
[[nodiscard]] std::optional<ClaudeMood> fromRawValue(const QString& raw);
/// The colour the mascot is drawn in for `mood`.
[[nodiscard]] QColor color(ClaudeMood mood);
/// The mood for a session's state, the number of sessions and the session's last activity.
[[nodiscard]] ClaudeMood forSession(const QString& state, int sessionCount, const std::optional<QDateTime>& lastActivity,
                                    const QDateTime& now = QDateTime::currentDateTimeUtc());
}  // namespace ClaudeMoods
