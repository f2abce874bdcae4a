/*
 * Computes where a popover opens beside its anchor and how large it may be. frame() asks side()
 * for the direction, room() for the free area on that side, cuts the content to that area, and
 * then shifts the result back inside it. QRect's right and bottom are inclusive coordinates, which
 * explains the ones added and subtracted throughout.
 */
#include "ui/PopoverPlacement.h"

#include <algorithm>
#include <array>

namespace PopoverPlacement {

namespace {

// Keeps `start` so that a span of `length` lies within [low, high]; a span longer than the range starts at low.
int clampedStart(int start, int length, int low, int high)
{
    // In the range 0 to 99, a span of 30 that wants to start at 80 starts at 70 and ends at 99.
    // Taking the maximum last lets `low` win when the span is too long.
    return std::max(low, std::min(start, high - length + 1));
}

// The part of `available` on `side` of `anchor`: the popover fills no more, so it never covers its anchor.
QRect room(const QRect& anchor, const QRect& available, Side side)
{
    QRect area = available;
    switch (side) {
    case Side::below: area.setTop(std::max(area.top(), anchor.bottom() + 1)); break;
    case Side::above: area.setBottom(std::min(area.bottom(), anchor.top() - 1)); break;
    case Side::rightOf: area.setLeft(std::max(area.left(), anchor.right() + 1)); break;
    case Side::leftOf: area.setRight(std::min(area.right(), anchor.left() - 1)); break;
    }
    return area;
}

}  // namespace

Side side(const QRect& anchor, const QRect& available)
{
    // An anchor wholly outside the free area settles the side by itself. The distances below are
    // meant for an anchor that touches the area.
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
    // On a tie the first entry wins, so the order of the array is the preference: below, above,
    // right, left.
    return std::min_element(distances.begin(), distances.end(),
                            [](const auto& a, const auto& b) { return a.first < b.first; })
        ->second;
}

QRect frame(const QRect& anchor, const QRect& available, const QSize& content)
{
    const Side opening = side(anchor, available);
    const QRect area = room(anchor, available, opening);
    const QSize size = content.boundedTo(area.size());
    QPoint topLeft;
    switch (opening) {
    case Side::below: topLeft = {anchor.center().x() - size.width() / 2, anchor.bottom() + 1}; break;
    // With the anchor's top at 1000 and a height of 400, the popover covers 600 to 999 and ends
    // just above the anchor.
    case Side::above: topLeft = {anchor.center().x() - size.width() / 2, anchor.top() - size.height()}; break;
    case Side::rightOf: topLeft = {anchor.right() + 1, anchor.center().y() - size.height() / 2}; break;
    case Side::leftOf: topLeft = {anchor.left() - size.width(), anchor.center().y() - size.height() / 2}; break;
    }
    // Centring on the anchor can push the popover past an edge when the anchor sits near a corner;
    // this slides it back along that edge.
    topLeft.setX(clampedStart(topLeft.x(), size.width(), area.left(), area.right()));
    topLeft.setY(clampedStart(topLeft.y(), size.height(), area.top(), area.bottom()));
    return {topLeft, size};
}

}  // namespace PopoverPlacement
