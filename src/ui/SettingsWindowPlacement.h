#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>

/// Where the settings window goes beside its anchor (the island's frame), in Qt's screen
/// coordinates (y grows downwards): centred under the anchor with an 8-point gap, above it when
/// only that fits, else on the roomier side, always kept 8 points inside the visible area.
namespace SettingsWindowPlacement {

inline constexpr double margin = 8;

/// The window's top-left corner for an anchor `anchor` on a screen whose usable area is `visible`.
[[nodiscard]] QPointF position(const QRectF& anchor, const QRectF& visible, const QSizeF& window);

}  // namespace SettingsWindowPlacement
