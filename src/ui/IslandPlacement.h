#pragma once

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <optional>

/// Where the island and its done window go, in Qt's screen coordinates (y grows downwards, a
/// window's position is its top-left corner). Pure functions: the window code feeds them the
/// screens and frames it reads and applies what they return.
namespace IslandPlacement {

/// One screen: its whole area and the part that panels leave free.
struct Screen {
    QRectF full;
    QRectF visible;
};

inline constexpr QSizeF collapsedSize{420, 44};
inline constexpr double minimumIslandWidth = 320;
inline constexpr double minimumDoneWidth = 348;
/// Content changes at or below this (in both dimensions) are layout noise.
inline constexpr double resizeDeadBand = 2;
inline constexpr double screenMargin = 8;
inline constexpr double minimumIslandHeight = 200;
/// Pointer travel beyond which a press is a drag, not a click.
inline constexpr double dragThreshold = 3;

/// The island's first position: centred, its top 6 points below the top of the free area.
[[nodiscard]] QPointF initialPosition(const QRectF& visible);

/// While dragging: at least 50 points stay on the screens sideways, the bottom edge never leaves
/// the lowest screen edge, and the bottom edge stays 20 points below the highest (that bound wins).
[[nodiscard]] QPointF clampedDragPosition(const QRectF& frame, const QPointF& proposed, const QList<Screen>& screens);

/// A push by the scroll wheel: free inside the 8-point margin, beyond it an overshoot that grows
/// ever more slowly and stays under 40 % of the width (60 % of the height). `current` is the
/// index of the window's screen, if known.
[[nodiscard]] QPointF rubberBandedPosition(const QRectF& frame, const QPointF& proposed, const QList<Screen>& screens,
                                           std::optional<qsizetype> current);

/// Where a released window goes back to inside the free area of the screen holding most of it;
/// none when it is within a point of a valid place already. The left and bottom margins win.
[[nodiscard]] std::optional<QPointF> snapBackPosition(const QRectF& frame, const QList<Screen>& screens);

/// The island's new frame for its content's size; none while the change is layout noise. The
/// top edge and the horizontal centre stay.
[[nodiscard]] std::optional<QRectF> fittedIslandFrame(const QRectF& frame, const QSizeF& content);

/// The tallest the island may grow from where its top edge is: down to the bottom margin of the
/// free area, but never below `minimumIslandHeight`, so that an island pushed low still shows a card.
[[nodiscard]] double islandHeightLimit(const QRectF& frame, const QRectF& visible);

/// Whether the done window belongs right of the island: only for an island left of the centre.
[[nodiscard]] bool doneOnRight(const QRectF& island, const QRectF& screenFull);

/// The done window beside the island, top edges aligned, 6 points apart.
[[nodiscard]] QRectF doneFrame(const QRectF& island, const QSizeF& content, bool onRight);

/// The most the session panel lets its list grow: 62 % of the screen's free height but at least
/// 320 points; 496 without a screen.
[[nodiscard]] double sessionListHeightLimit(std::optional<double> visibleHeight);

}  // namespace IslandPlacement
