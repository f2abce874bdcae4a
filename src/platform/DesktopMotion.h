#pragma once

/// The desktop's wish for fewer animations, where a setting for it can be read.
namespace DesktopMotion {

/// True when the KDE animation speed is 0 ("AnimationDurationFactor" in kdeglobals) or GTK
/// animations are off ("gtk-enable-animations" in the GTK 3 or 4 settings.ini); false when
/// neither file says so.
[[nodiscard]] bool prefersReducedMotion();

}  // namespace DesktopMotion
