#pragma once

#include "shared/CharacterStyle.h"

#include <QImage>
#include <QString>

/// The most urgent state among the sessions, as the menu-bar icon shows it.
enum class MenuBarIconState { running, idle, permission, compacting };

namespace MenuBarIcon {

/// The state's case name ("running", ...), used in the icon key.
[[nodiscard]] QString name(MenuBarIconState state);
/// The mood the character shows for a state.
[[nodiscard]] ClaudeMood mood(MenuBarIconState state);
/// The status item's character icon, `sizePoints` square, at the primary screen's scale.
[[nodiscard]] QImage render(CharacterStyle style, MenuBarIconState state, int sizePoints);

}  // namespace MenuBarIcon
