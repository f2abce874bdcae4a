/*
 * Computes the window's corner one axis at a time: x is centred on the anchor and then clamped, y
 * depends on which side has room.
 */
#include "ui/SettingsWindowPlacement.h"

#include <algorithm>

namespace SettingsWindowPlacement {

namespace {

// The right-hand limit is applied last: a window wider than the area keeps its right edge inside.
double horizontal(const QRectF& anchor, const QRectF& visible, double width)
{
    double x = anchor.center().x() - width / 2;
    if (x <= visible.left() + margin)
        x = visible.left() + margin;
    if (visible.right() - width - margin < x)
        x = visible.right() - width - margin;
    return x;
}

// With a visible area from 0 to 800, an anchor ending at 40 and a height of 480, 488 fits into 760
// and y is 48.
double vertical(const QRectF& anchor, const QRectF& visible, double height)
{
    const double spaceBelow = visible.bottom() - anchor.bottom();
    const double spaceAbove = anchor.top() - visible.top();
    const double below = anchor.bottom() + margin;
    const double above = anchor.top() - margin - height;
    if (height + margin <= spaceBelow)
        return below;
    if (height + margin <= spaceAbove)
        return above;
    // Neither side fits, so the window may slide over the anchor; equal space goes below.
    if (spaceAbove <= spaceBelow)
        return std::min(below, visible.bottom() - margin - height);
    return std::max(above, visible.top() + margin);
}

}  // namespace

QPointF position(const QRectF& anchor, const QRectF& visible, const QSizeF& window)
{
    return {horizontal(anchor, visible, window.width()), vertical(anchor, visible, window.height())};
}

QSizeF fittedSize(const QSizeF& window, const QRectF& visible, const QSizeF& minimum)
{
    const QSizeF room = visible.size() - QSizeF(2 * margin, 2 * margin);
    // The minimum is applied last and wins: room for 584 with a minimum of 600 gives 600.
    return window.boundedTo(room).expandedTo(minimum);
}

}  // namespace SettingsWindowPlacement
