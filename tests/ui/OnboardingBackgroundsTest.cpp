/*
 * Checks the onboarding backgrounds as plain functions of size, time, activity and pointer
 * position, without drawing anything. The append functions add dots to a vector the caller owns,
 * so each call here gets an empty one, and the tests then compare counts, positions and alphas.
 */
#include "ui/OnboardingBackgrounds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using namespace OnboardingBackgrounds;

const QSizeF kSize(1440, 900);

TEST(OnboardingBackgroundsTest, HashAndCurveStayInRange)
{
    // The negative input matters: a fraction taken by truncation would come out below zero.
    for (double v : {0.0, 1.0, 19.0, 258.0, 12345.0, -7.5}) {
        EXPECT_GE(hash(v, 12.7), 0.0);
        EXPECT_LT(hash(v, 12.7), 1.0);
        EXPECT_EQ(hash(v, 41.9), hash(v, 41.9));
    }
    EXPECT_EQ(smootherstep(-1), 0.0);
    EXPECT_EQ(smootherstep(2), 1.0);
    EXPECT_DOUBLE_EQ(smootherstep(0.5), 0.5);
}

TEST(OnboardingBackgroundsTest, ConstellationPhasesFollowTimeAndActivity)
{
    const ConstellationPhase formed = constellationPhase(5.0, true);
    EXPECT_EQ(formed.gather, 1.0);
    EXPECT_EQ(formed.settle, 1.0);
    EXPECT_DOUBLE_EQ(formed.sway, 5.4);
    EXPECT_DOUBLE_EQ(formed.jitter, 0.34);

    // Same time, other activity: gathering depends on the flag, settling on time alone.
    const ConstellationPhase idle = constellationPhase(5.0, false);
    EXPECT_EQ(idle.gather, 0.0);
    EXPECT_EQ(idle.settle, 1.0) << "the highlights come whether or not the characters gather";
    EXPECT_DOUBLE_EQ(idle.jitter, 12.0);
    EXPECT_EQ(constellationPhase(0.5, true).gather, 0.0);
}

TEST(OnboardingBackgroundsTest, FormedCharactersDrawGlowCoreAndHighlightPerDot)
{
    std::vector<Dot> formed;
    appendConstellation(kSize, 5.0, true, formed);
    // Three entries per dot, in the order glow, core, highlight, so indices 0 and 2 below are the
    // outer layers of the first dot.
    EXPECT_EQ(formed.size(), 792u * 3);
    EXPECT_NEAR(formed[0].color.alphaF(), 0.03, 0.005);   // glow
    EXPECT_NEAR(formed[2].color.alphaF(), 0.22, 0.005);   // highlight

    std::vector<Dot> scattered;
    appendConstellation(kSize, 1.0, false, scattered);
    EXPECT_EQ(scattered.size(), 792u) << "no glow and no highlight before they settle";

    std::vector<Dot> again;
    appendConstellation(kSize, 5.0, true, again);
    EXPECT_EQ(again.front().center, formed.front().center) << "the same inputs draw the same frame";
}

TEST(OnboardingBackgroundsTest, StarsShyAwayOnlyFromANearPointer)
{
    std::vector<Dot> far;
    // A pointer this far off pushes no star, which makes these the resting positions.
    appendStarField(kSize, 2.0, QPointF(-10000, -10000), far);
    ASSERT_EQ(far.size(), 240u);

    // Half a point from the pointer counts as one point away: pushed by half of the near-full 5.
    const QPointF star = far[7].center;
    std::vector<Dot> near;
    appendStarField(kSize, 2.0, star - QPointF(0.5, 0), near);
    const QPointF moved = near[7].center - star;
    // The offset of 0.5 is divided by a distance raised to 1, so the direction is 0.5 long, not 1:
    // 0.5 * (219 / 220) * 5 is about 2.489.
    EXPECT_NEAR(moved.x(), 0.5 * (1 - 1.0 / 220) * 5, 1e-9);
    EXPECT_EQ(moved.y(), 0.0);
    EXPECT_GT(near[7].radius, far[7].radius);
    for (size_t i = 0; i < far.size(); ++i) {
        const QPointF d = far[i].center - star;
        // The push reaches 220 points. The margin of 10 also covers the half point between the
        // star and the pointer.
        if (std::hypot(d.x(), d.y()) > 230) {
            EXPECT_EQ(near[i].center, far[i].center) << i;
        }
    }
    for (const Dot& dot : far) {
        EXPECT_GE(dot.center.x(), -5);
        EXPECT_LE(dot.center.x(), kSize.width() + 5);
    }
}

TEST(OnboardingBackgroundsTest, DustStaysInsideItsBudget)
{
    std::vector<Dot> dust;
    appendNebulaDust(kSize, 3.0, dust);
    EXPECT_GT(dust.size(), 100u);
    EXPECT_LE(dust.size(), 300u);
    // No dot of the budget is wasted on something invisible.
    EXPECT_TRUE(std::all_of(dust.begin(), dust.end(), [](const Dot& d) { return d.color.alphaF() > 0 && d.radius > 0; }));
}

}  // namespace
