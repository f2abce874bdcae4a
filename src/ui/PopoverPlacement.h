#pragma once

#include <QRect>
#include <QSize>

/// Where the status item's popover goes, in Qt's screen coordinates: next to its anchor (the
/// tray icon, or the pointer where the tray tells no icon geometry) on the side away from the
/// screen edge the tray sits on, no larger than the screen's free area and wholly inside it.
namespace PopoverPlacement {

enum class Side { below, above, rightOf, leftOf };

/// The side of `anchor` the popover opens on: away from the panel that holds the anchor (a panel
/// lies outside the free area `available`), else away from the nearest edge of that area.
[[nodiscard]] Side side(const QRect& anchor, const QRect& available);

/// The popover's frame for content of `content` size; a dimension the free area beside the anchor
/// cannot hold is cut to it (the content then scrolls), so the anchor stays uncovered.
[[nodiscard]] QRect frame(const QRect& anchor, const QRect& available, const QSize& content);

}  // namespace PopoverPlacement
