#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>

/// Where the settings window goes beside its anchor (the island's frame), in Qt's screen
/// coordinates (y grows downwards): centred under the anchor with an 8-point gap, above it when
/// only that fits, else on the roomier side, always kept 8 points inside the visible area. Sizes
/// are the window's frame, title bar included.
namespace SettingsWindowPlacement {

inline constexpr double margin = 8;

/// The window's top-left corner for an anchor `anchor` on a screen whose usable area is `visible`.
[[nodiscard]] QPointF position(const QRectF& anchor, const QRectF& visible, const QSizeF& window);

/// `window` shrunk, where it is larger, to the visible area less the margin on each side, but
/// never below `minimum`.
[[nodiscard]] QSizeF fittedSize(const QSizeF& window, const QRectF& visible, const QSizeF& minimum);

}  // namespace SettingsWindowPlacement
