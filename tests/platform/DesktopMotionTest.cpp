/*
 * Checks how DesktopMotion::prefersReducedMotion() reads KDE and GTK settings files, with one
 * parameterized test that writes a case's file and compares the answer.
 */
#include "platform/DesktopMotion.h"

#include "support/TempHome.h"

#include <gtest/gtest.h>

namespace {

struct MotionCase {
    const char* file;
    const char* content;
    bool reduced;
};

class DesktopMotionTest : public TempHomeTest, public ::testing::WithParamInterface<MotionCase> {};

TEST_P(DesktopMotionTest, ReadsTheDesktopsAnimationSetting)
{
    const MotionCase& c = GetParam();
    // An empty file name means that no settings file is written, which must read as normal motion.
    if (*c.file)
        tempHome.write(QStringLiteral(".config/") + QLatin1String(c.file), c.content);
    EXPECT_EQ(DesktopMotion::prefersReducedMotion(), c.reduced);
}

// Only a KDE factor of 0 asks for reduced motion, 0.5 merely being faster. GTK's switch counts as
// off for both "false" and "0", and an unparsable file reads as no preference.
INSTANTIATE_TEST_SUITE_P(
    Settings, DesktopMotionTest,
    ::testing::Values(MotionCase{"", "", false},
                      MotionCase{"kdeglobals", "[KDE]\nAnimationDurationFactor=0\n", true},
                      MotionCase{"kdeglobals", "[KDE]\nAnimationDurationFactor=0.5\n", false},
                      MotionCase{"gtk-3.0/settings.ini", "[Settings]\ngtk-enable-animations=false\n", true},
                      MotionCase{"gtk-4.0/settings.ini", "[Settings]\ngtk-enable-animations=0\n", true},
                      MotionCase{"gtk-3.0/settings.ini", "[Settings]\ngtk-enable-animations=true\n", false},
                      MotionCase{"gtk-3.0/settings.ini", "\x01garbage[[[\n=", false}));

}  // namespace
