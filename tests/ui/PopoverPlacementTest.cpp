#include "ui/PopoverPlacement.h"

#include <gtest/gtest.h>

using PopoverPlacement::Side;

namespace {

// A 1366x768 screen with a 28-point panel on one edge; the tray icon sits in that panel.
const QRect kScreen(0, 0, 1366, 768);
const QSize kPopover(364, 690);

struct Case {
    const char* name;
    QRect available;
    QRect icon;
    Side side;
};

class PopoverPlacementTest : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(PopoverPlacementTest, OpensAwayFromThePanelAndStaysOnScreen)
{
    const Case& c = GetParam();
    EXPECT_EQ(PopoverPlacement::side(c.icon, c.available), c.side);
    const QRect frame = PopoverPlacement::frame(c.icon, c.available, kPopover);
    EXPECT_TRUE(c.available.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
    EXPECT_EQ(frame.size(), kPopover);
    EXPECT_FALSE(frame.intersects(c.icon)) << "the icon stays visible";
}

INSTANTIATE_TEST_SUITE_P(
    TrayEdges, PopoverPlacementTest,
    ::testing::Values(Case{"top", QRect(0, 28, 1366, 740), QRect(1300, 4, 20, 20), Side::below},
                      Case{"bottom", QRect(0, 0, 1366, 740), QRect(1300, 744, 20, 20), Side::above},
                      Case{"left", QRect(28, 0, 1338, 768), QRect(4, 700, 20, 20), Side::rightOf},
                      Case{"right", QRect(0, 0, 1338, 768), QRect(1342, 40, 20, 20), Side::leftOf},
                      // A tray that reserves no space: the pointer near the bottom edge.
                      Case{"pointer", kScreen, QRect(600, 760, 1, 1), Side::above}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PopoverPlacement, ContentTallerThanTheScreenIsCutToTheFreeArea)
{
    const QRect available(0, 28, 1366, 740);
    const QRect frame = PopoverPlacement::frame(QRect(1300, 4, 20, 20), available, QSize(364, 900));
    EXPECT_EQ(frame, QRect(1002, 28, 364, 740)) << "full height of the free area, kept inside its right edge";
}

// Without a panel the anchor lies in the free area: a popover taller than the room below the
// pointer stops short of it instead of sliding up over it.
TEST(PopoverPlacement, ContentTallerThanTheRoomBesideTheAnchorLeavesTheAnchorUncovered)
{
    const QRect netbook(0, 0, 1024, 600);
    const QRect pointer(984, 4, 1, 1);
    const QRect frame = PopoverPlacement::frame(pointer, netbook, kPopover);
    EXPECT_EQ(frame, QRect(660, 5, 364, 595));
    EXPECT_FALSE(frame.intersects(pointer));
    EXPECT_EQ(PopoverPlacement::frame(QRect(40, 590, 1, 1), netbook, kPopover), QRect(0, 0, 364, 590)) << "above";
}
