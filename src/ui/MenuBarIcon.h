#pragma once

#include "shared/CharacterStyle.h"

#include <QImage>
#include <QString>

class DisplayState;
class SessionStore;

/// The most urgent state among the sessions, as the menu-bar icon shows it.
enum class MenuBarIconState { running, idle, permission, compacting };

namespace MenuBarIcon {

/// The state's case name ("running", ...), used in the icon key.
[[nodiscard]] QString name(MenuBarIconState state);
/// The mood the character shows for a state.
[[nodiscard]] ClaudeMood mood(MenuBarIconState state);
/// The most urgent state among the sessions of projects the user has not muted: a permission
/// request, then a compaction, then a running session. Logs each muted session it leaves out.
[[nodiscard]] MenuBarIconState computeState(const SessionStore& sessions, const DisplayState& display);
/// The icon key: the style and the state ("cat|running"); the icon is drawn again only when it changes.
[[nodiscard]] QString key(CharacterStyle style, MenuBarIconState state);
/// The status item's character icon, `sizePoints` square, at the primary screen's scale (2 without a
/// screen); a symbol when the character cannot be drawn.
[[nodiscard]] QImage render(CharacterStyle style, MenuBarIconState state, int sizePoints);

}  // namespace MenuBarIcon
