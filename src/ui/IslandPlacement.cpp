/*
 * Works out positions and sizes for the island and its done window from plain rectangles, keeping
 * no state between calls. A move comes in two halves: clampedDragPosition or rubberBandedPosition
 * answers for each proposed position while the window travels, and snapBackPosition then gives the
 * resting place, or nothing when the window may stay. The remaining functions size the island to
 * its content, cap its height and set the done window beside it. With an empty screen list the
 * proposed position comes back unchanged and there is no snap.
 */
#include "ui/IslandPlacement.h"

#include <algorithm>
#include <cmath>

namespace IslandPlacement {

namespace {

constexpr double dragKeepVisible = 50;
constexpr double dragTopGap = 20;
constexpr double doneGap = 6;
constexpr double topGap = 6;

/// Past [low, high] the overshoot is eased towards, never reaching, `reach`.
double rubberBand(double value, double low, double high, double reach)
{
    // The slope is 1 at the edge, so the window leaves the free range without a jump. With low 8
    // and reach 168, a value of -160 overshoots by 168 and gives 8 - 168 * (1 - 1/e), about -98.
    // `reach` must be above zero, since it divides.
    if (value < low)
        return low - reach * (1 - std::exp(-(low - value) / reach));
    if (value > high)
        return high + reach * (1 - std::exp(-(value - high) / reach));
    return value;
}

double area(const QRectF& rect)
{
    // Without the test, a rectangle with two negative sides would count as a positive area.
    return rect.isEmpty() ? 0 : rect.width() * rect.height();
}

}  // namespace

QPointF initialPosition(const QRectF& visible)
{
    return {visible.center().x() - collapsedSize.width() / 2, visible.top() + topGap};
}

QPointF clampedDragPosition(const QRectF& frame, const QPointF& proposed, const QList<Screen>& screens)
{
    if (screens.isEmpty())
        return proposed;
    // The bounds are those of the rectangle around all screens, so gaps between screens of unequal
    // size count as inside.
    QRectF all = screens.first().full;
    for (const Screen& screen : screens)
        all = all.united(screen.full);
    // On one 1440 by 900 screen at the origin, a 420 by 44 window may have x from -370 to 1390 and
    // y from -24 to 856.
    const double x = std::min(std::max(proposed.x(), all.left() - frame.width() + dragKeepVisible),
                              all.right() - dragKeepVisible);
    const double y = std::max(std::min(proposed.y(), all.bottom() - frame.height()),
                              all.top() + dragTopGap - frame.height());
    return {x, y};
}

QPointF rubberBandedPosition(const QRectF& frame, const QPointF& proposed, const QList<Screen>& screens,
                             std::optional<qsizetype> current)
{
    const QPointF centre = proposed + QPointF(frame.width() / 2, frame.height() / 2);
    const auto holding =
        std::find_if(screens.begin(), screens.end(), [&](const Screen& s) { return s.full.contains(centre); });
    // The screen under the window's proposed centre sets the limits, so a push can carry over to a
    // neighbour. An index outside the list is passed over like a missing one.
    const Screen* screen = nullptr;
    if (holding != screens.end())
        screen = &*holding;
    else if (current && *current >= 0 && *current < screens.size())
        screen = &screens[*current];
    else if (!screens.isEmpty())
        screen = &screens.first();  // the primary screen comes first
    if (!screen)
        return proposed;
    const QRectF& v = screen->visible;
    const double w = frame.width(), h = frame.height();
    // For a free area from 0 to 1440 and a width of 420, x is free from 8 to 1012; a proposed 1180
    // is eased to about 1118.
    return {rubberBand(proposed.x(), v.left() + screenMargin, v.right() - screenMargin - w, 0.4 * w),
            rubberBand(proposed.y(), v.top() + screenMargin, v.bottom() - screenMargin - h, 0.6 * h)};
}

std::optional<QPointF> snapBackPosition(const QRectF& frame, const QList<Screen>& screens)
{
    if (screens.isEmpty())
        return std::nullopt;
    const Screen* best = &screens.first();
    // The comparison is strict: on equal overlap the earlier screen stays, and a window that is
    // off all screens goes to the first.
    for (const Screen& screen : screens)
        if (area(screen.visible.intersected(frame)) > area(best->visible.intersected(frame)))
            best = &screen;
    const QRectF& v = best->visible;
    const double w = frame.width(), h = frame.height();
    // Qt's y grows downwards, so the bottom margin is tested first here.
    const double x = frame.left() < v.left() + screenMargin ? v.left() + screenMargin
                     : frame.left() + w > v.right() - screenMargin ? v.right() - screenMargin - w
                                                                    : frame.left();
    const double y = frame.top() + h > v.bottom() - screenMargin ? v.bottom() - screenMargin - h
                     : frame.top() < v.top() + screenMargin      ? v.top() + screenMargin
                                                                 : frame.top();
    if (std::abs(x - frame.left()) <= 1 && std::abs(y - frame.top()) <= 1)
        return std::nullopt;
    return QPointF(x, y);
}

std::optional<QRectF> fittedIslandFrame(const QRectF& frame, const QSizeF& content)
{
    // Measured against the width the window gets: a narrow content in a window already at the
    // minimum width is no change, or the window would be animated to where it is forever.
    const double width = std::max(content.width(), minimumIslandWidth);
    if (std::abs(frame.height() - content.height()) <= resizeDeadBand && std::abs(frame.width() - width) <= resizeDeadBand)
        return std::nullopt;
    // A frame at x 510 and 420 wide has its centre at 720, so a content width of 600 puts the left
    // edge at 420.
    return QRectF(frame.center().x() - width / 2, frame.top(), width, content.height());
}

double islandHeightLimit(const QRectF& frame, const QRectF& visible)
{
    return std::max(minimumIslandHeight, visible.bottom() - screenMargin - frame.top());
}

bool doneOnRight(const QRectF& island, const QRectF& screenFull)
{
    // An island exactly in the centre gets its done window on the left.
    return island.center().x() < screenFull.center().x();
}

QRectF doneFrame(const QRectF& island, const QSizeF& content, bool onRight)
{
    // Placed by the width it gets, so that a narrow panel on the left never covers the island.
    const double width = std::max(content.width(), minimumDoneWidth);
    const double x = onRight ? island.right() + doneGap : island.left() - width - doneGap;
    return {x, island.top(), width, content.height()};
}

double sessionListHeightLimit(std::optional<double> visibleHeight)
{
    // A free height of 900 gives 558; one of 400 would give 248 and is raised to 320.
    return visibleHeight ? std::max(*visibleHeight * 0.62, 320.0) : 496.0;
}

}  // namespace IslandPlacement
