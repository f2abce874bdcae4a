#include "ui/PopoverPlacement.h"

#include <algorithm>
#include <array>

namespace PopoverPlacement {

namespace {

// Keeps `start` so that a span of `length` lies within [low, high]; a span longer than the range starts at low.
int clampedStart(int start, int length, int low, int high)
{
    return std::max(low, std::min(start, high - length + 1));
}

}  // namespace

Side side(const QRect& anchor, const QRect& available)
{
    if (anchor.top() > available.bottom())
        return Side::above;
    if (anchor.bottom() < available.top())
        return Side::below;
    if (anchor.right() < available.left())
        return Side::rightOf;
    if (anchor.left() > available.right())
        return Side::leftOf;
    const QPoint centre = anchor.center();
    const std::array<std::pair<int, Side>, 4> distances{{{centre.y() - available.top(), Side::below},
                                                         {available.bottom() - centre.y(), Side::above},
                                                         {centre.x() - available.left(), Side::rightOf},
                                                         {available.right() - centre.x(), Side::leftOf}}};
    return std::min_element(distances.begin(), distances.end(),
                            [](const auto& a, const auto& b) { return a.first < b.first; })
        ->second;
}

QRect frame(const QRect& anchor, const QRect& available, const QSize& content)
{
    const QSize size = content.boundedTo(available.size());
    QPoint topLeft;
    switch (side(anchor, available)) {
    case Side::below: topLeft = {anchor.center().x() - size.width() / 2, anchor.bottom() + 1}; break;
    case Side::above: topLeft = {anchor.center().x() - size.width() / 2, anchor.top() - size.height()}; break;
    case Side::rightOf: topLeft = {anchor.right() + 1, anchor.center().y() - size.height() / 2}; break;
    case Side::leftOf: topLeft = {anchor.left() - size.width(), anchor.center().y() - size.height() / 2}; break;
    }
    topLeft.setX(clampedStart(topLeft.x(), size.width(), available.left(), available.right()));
    topLeft.setY(clampedStart(topLeft.y(), size.height(), available.top(), available.bottom()));
    return {topLeft, size};
}

}  // namespace PopoverPlacement
