/*
 * Checks the geometry of the island and its done window, then the gesture classes that turn
 * pointer and scroll input into moves, collapses and ends. The placement functions work only from
 * the frames, sizes and screens passed in, so each expectation is plain arithmetic on those
 * numbers. The gesture classes keep state between calls, so there the order of calls is the test,
 * and the collapse and scroll ones take their time from a FakeClock. Coordinates grow downwards:
 * the bottom edge of a frame is its y plus its height.
 */
#include "ui/IslandGestures.h"
#include "ui/IslandPlacement.h"

#include "support/FakeClock.h"

#include <cmath>

#include <gtest/gtest.h>

using namespace IslandPlacement;
using namespace std::chrono_literals;

namespace {

// A 1440 x 900 screen whose top 25 points hold the panel, and one to its right.
const Screen left{{0, 0, 1440, 900}, {0, 25, 1440, 875}};
// It touches the first screen at x 1440 and is 100 points less tall, so the union of both spans
// 2720 by 900.
const Screen right{{1440, 0, 1280, 800}, {1440, 0, 1280, 800}};

}  // namespace

TEST(IslandPlacementTest, FirstPositionCentresTheBarSixPointsBelowThePanel)
{
    // The expected 210 is half of a 420-point bar, which centres it on 720, and 31 is the 25-point
    // panel plus 6.
    EXPECT_EQ(initialPosition(left.visible), QPointF(720 - 210, 31));
}

TEST(IslandPlacementTest, DragKeepsFiftyPointsOnTheScreensAndTheTopBoundWins)
{
    const QRectF frame(0, 0, 420, 44);
    const QList<Screen> both{left, right};
    // 50 - 420 = -370: the bar may leave the screen on the left until only its last 50 points
    // show.
    EXPECT_EQ(clampedDragPosition(frame, {-1000, 100}, both).x(), -370) << "50 points stay visible";
    EXPECT_EQ(clampedDragPosition(frame, {5000, 100}, both).x(), 2720 - 50) << "union of both screens";
    EXPECT_EQ(clampedDragPosition(frame, {100, 2000}, both).y(), 900 - 44) << "bottom edge at the lowest screen edge";
    EXPECT_EQ(clampedDragPosition(frame, {100, -500}, both).y(), 20 - 44) << "bottom edge 20 points below the top";
    // The bottom edge of this strip would allow y up to 10 - 44 = -34, while the top bound asks
    // for at least 20 - 44 = -24. The bounds contradict each other, and -24 is expected.
    const Screen strip{{0, 0, 1440, 10}, {0, 0, 1440, 10}};  // lower than 20 points: the top bound wins
    EXPECT_EQ(clampedDragPosition(frame, {100, 100}, {strip}).y(), 20 - 44);
    EXPECT_EQ(clampedDragPosition(frame, {-1000, 100}, {}), QPointF(-1000, 100)) << "no screens: unchanged";
}

TEST(IslandPlacementTest, RubberBandIsFreeInsideTheMarginAndEasesBeyondIt)
{
    const QRectF frame(100, 100, 400, 50);
    EXPECT_EQ(rubberBandedPosition(frame, {200, 300}, {left}, std::nullopt), QPointF(200, 300));
    // The margin is 8, so x = -152 overshoots by 160, which is 0.4 of the width of 400. The eased
    // overshoot is 160 * (1 - 1/e), about 101, and the window ends near x = -93.
    const QPointF pushed = rubberBandedPosition(frame, {8 - 160, 300}, {left}, std::nullopt);  // overshoot = kx
    EXPECT_NEAR(pushed.x(), 8 - 160 * (1 - std::exp(-1.0)), 1e-9);
    // The margin puts the lowest free y at 900 - 8 - 50 = 842. Pushed to 1000, the window must
    // pass 842 but stay under 842 + 30 = 872.
    const QPointF far = rubberBandedPosition(frame, {100, 1000}, {left}, 0);
    EXPECT_LT(far.y(), 900 - 8 - 50 + 0.6 * 50) << "never beyond 60 % of the height";
    EXPECT_GT(far.y(), 900 - 8 - 50);
    EXPECT_EQ(rubberBandedPosition(frame, {1, 2}, {}, std::nullopt), QPointF(1, 2));
}

TEST(IslandPlacementTest, SnapBackUsesTheScreenHoldingMostOfTheWindow)
{
    struct Case {
        const char* name;
        QRectF frame;
        std::optional<QPointF> expected;
    };
    // The margin of 8 applies to the visible area, so the top case lands on 25 + 8 = 33. At 7.5
    // the frame is only half a point out and stays. The frame at x 1400 has 40 points on the left
    // screen and 380 on the right one, so it snaps to 1440 + 8. The 2000-point frame fits neither
    // side and takes the left margin.
    const Case cases[] = {
        {"inside", {100, 100, 420, 44}, std::nullopt},
        {"within a point", {7.5, 100, 420, 44}, std::nullopt},
        {"past the left margin", {-50, 100, 420, 44}, QPointF(8, 100)},
        {"past the top margin", {100, 10, 420, 44}, QPointF(100, 33)},
        {"below the bottom margin", {100, 880, 420, 44}, QPointF(100, 900 - 8 - 44)},
        {"mostly on the second screen", {1400, 100, 420, 44}, QPointF(1448, 100)},
        {"wider than the screen: left wins", {-10, 100, 2000, 44}, QPointF(8, 100)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(snapBackPosition(c.frame, {left, right}), c.expected) << c.name;
}

TEST(IslandPlacementTest, RefitIgnoresNoiseKeepsTheTopAndCentreAndANarrowContentGetsTheMinimum)
{
    const QRectF frame(100, 31, 400, 44);
    // Two points of change in either direction are ignored, and 2.5 are enough to refit. The
    // centre stays at 100 + 200 = 300, so a width of 402.5 starts at 98.75, and the narrow content
    // of 240 is widened to 320 and starts at 140.
    EXPECT_FALSE(fittedIslandFrame(frame, {402, 46}));
    EXPECT_EQ(fittedIslandFrame(frame, {402.5, 44}), QRectF(300 - 201.25, 31, 402.5, 44));
    EXPECT_EQ(fittedIslandFrame(frame, {240, 300}), QRectF(300 - 160, 31, 320, 300));
    EXPECT_FALSE(fittedIslandFrame(QRectF(140, 31, 320, 44), {240, 44})) << "already at the minimum width";
}

TEST(IslandPlacementTest, DoneWindowSitsOnTheSideFacingTheMiddle)
{
    const QRectF centred(720 - 210, 31, 420, 44);
    // Both centres are at 720, and that tie goes to the left. One point further left, the wider
    // free side is the right one.
    EXPECT_FALSE(doneOnRight(centred, left.full)) << "a centred island has its done window on the left";
    EXPECT_TRUE(doneOnRight(centred.translated(-1, 0), left.full));
    // A content width of 300 is raised to 348, while 360 below is kept. The gap to the island is 6
    // on either side: 510 - 348 - 6 = 156, and 510 + 420 + 6 = 936.
    EXPECT_EQ(doneFrame(centred, {300, 120}, false), QRectF(510 - 348 - 6, 31, 348, 120));
    EXPECT_EQ(doneFrame(centred, {360, 120}, true), QRectF(930 + 6, 31, 360, 120));
}

TEST(IslandPlacementTest, IslandHeightReachesTheBottomMarginWithAFloor)
{
    // 1024 x 600 with a 24-point panel: the island at its first place may fill the rest.
    const QRectF small(0, 24, 1024, 576);
    EXPECT_EQ(islandHeightLimit({302, 30, 420, 44}, small), 600 - 8 - 30);
    // Only 600 - 8 - 500 = 92 points are left below the top edge, less than the floor, so the
    // floor is returned even though the island then reaches past the margin.
    EXPECT_EQ(islandHeightLimit({302, 500, 420, 44}, small), minimumIslandHeight) << "pushed low";
    EXPECT_EQ(islandHeightLimit({0, 31, 420, 44}, left.visible), 900 - 8 - 31);
}

TEST(IslandPlacementTest, SessionListLimitFollowsTheScreenWithAFloor)
{
    // 1000 gives 620, or 62 %. The same share of 400 would be 248, so the floor of 320 applies.
    // Without a screen height the limit is a fixed 496.
    EXPECT_EQ(IslandPlacement::sessionListHeightLimit(400), 320);
    EXPECT_EQ(IslandPlacement::sessionListHeightLimit(1000), 620);
    EXPECT_EQ(IslandPlacement::sessionListHeightLimit(std::nullopt), 496);
}

TEST(IslandGesturesTest, ShortMovesAreClicksLongerOnesAreDragsAndTheWindowFollowsFromTheStart)
{
    IslandDrag drag;
    EXPECT_FALSE(drag.move({10, 10})) << "no press: ignored";
    drag.press({100, 100}, {500, 30});
    // The window keeps its offset to the pointer: the pointer has moved by (2, 2) since the press,
    // so the origin (500, 30) moves by the same. The distance is the root of 8, under the 3 points
    // that make a drag.
    EXPECT_EQ(drag.move({102, 102}), QPointF(502, 32));
    EXPECT_FALSE(drag.release()) << "2.8 points: a click";
    drag.press({100, 100}, {500, 30});
    EXPECT_EQ(drag.move({103, 100}), QPointF(503, 30));
    EXPECT_EQ(drag.move({100, 100}), QPointF(500, 30));
    EXPECT_TRUE(drag.move({103.1, 100}));
    EXPECT_TRUE(drag.release()) << "once past 3 points it stays a drag";
    EXPECT_FALSE(drag.isPressed());
}

TEST(IslandGesturesTest, CollapseCountsFromWhenThePointerWasFirstSeenOutsideAndRechecksTheMode)
{
    auto clock = std::make_shared<FakeClock>();
    bool expanded = true;
    int collapses = 0;
    IslandCollapseWatch watch(clock, [&] { return expanded; }, [&] { ++collapses; });
    watch.observe(false);
    clock->advance(500ms);
    watch.observe(true);
    EXPECT_FALSE(watch.isPending()) << "back within 0.8 s";
    watch.observe(false);
    clock->advance(500ms);
    // A second report of "outside" must not restart the countdown: 500 + 300 ms reach the 0.8 s
    // here, whereas a restart would leave only 300 ms.
    watch.observe(false);  // still counting from when it was first seen outside
    clock->advance(300ms);
    EXPECT_EQ(collapses, 1);
    watch.observe(false);
    // The mode is asked for again when the time is up, so a watch that is already running does not
    // collapse an island that has left the expanded mode.
    expanded = false;  // the mode changed meanwhile
    clock->advance(1s);
    EXPECT_EQ(collapses, 1);
    watch.observe(false);
    EXPECT_FALSE(watch.isPending()) << "not expanded: nothing pending";
}

TEST(IslandGesturesTest, ScrollMovesOnlyTheCollapsedIslandAndEndsByPhase)
{
    auto clock = std::make_shared<FakeClock>();
    int finished = 0;
    IslandScrollGesture scroll(clock, [&] { ++finished; });
    EXPECT_FALSE(scroll.takes(true, true)) << "the expanded island scrolls its content";
    EXPECT_FALSE(scroll.takes(false, false));
    EXPECT_TRUE(scroll.takes(false, true));
    scroll.scrolled(IslandScrollGesture::Phase::moving);
    EXPECT_TRUE(scroll.takes(false, false)) << "a gesture keeps going when the pointer leaves";
    scroll.scrolled(IslandScrollGesture::Phase::fingersLifted);
    clock->advance(100ms);
    // Lifted fingers only schedule the end. Without this cancel it would fire within the next 200
    // ms, as the 150 ms wait further down shows.
    scroll.scrolled(IslandScrollGesture::Phase::moving);  // momentum cancels the pending end
    clock->advance(200ms);
    EXPECT_EQ(finished, 0);
    scroll.scrolled(IslandScrollGesture::Phase::momentumEnded);
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(scroll.isScrolling());
    scroll.scrolled(IslandScrollGesture::Phase::fingersLifted);
    clock->advance(150ms);
    EXPECT_EQ(finished, 2);
    scroll.scrolled(IslandScrollGesture::Phase::none);
    EXPECT_EQ(finished, 3) << "a plain wheel ends at once";
}
