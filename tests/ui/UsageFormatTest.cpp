#include "ui/UsageFormat.h"

#include <gtest/gtest.h>

using namespace UsageFormat;

TEST(UsageFormatTest, ResetTimesReadInTheLargestTwoUnits)
{
    const std::pair<qint64, const char*> cases[] = {
        {-5, "now"},      {0, "now"},        {59, "0m"},     {60, "1m"},       {3599, "59m"},
        {3600, "1h 0m"}, {86399, "23h 59m"}, {86400, "1d 0h"}, {90061, "1d 1h"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(formatResetIn(seconds), QLatin1String(text)) << seconds;
}

TEST(UsageFormatTest, TokenCountsRoundToTheNearestUnitWithoutSwitchingEarly)
{
    const std::pair<qint64, const char*> cases[] = {
        {0, "0"},          {999, "999"},          {1000, "1K"},     {12345, "12K"},
        {999999, "1000K"}, {1000000, "1.0M"}, {2345678, "2.3M"},
    };
    for (const auto& [count, text] : cases)
        EXPECT_EQ(formatTokenCount(count), QLatin1String(text)) << count;
}

TEST(UsageFormatTest, LevelBandsChangeAtFiftyAndEighty)
{
    const std::pair<qint64, const char*> cases[] = {
        {-3, "green"}, {0, "green"}, {49, "green"}, {50, "yellow"}, {79, "yellow"}, {80, "red"}, {150, "red"},
    };
    for (const auto& [percent, colour] : cases)
        EXPECT_EQ(usageLevelColor(percent), QLatin1String(colour)) << percent;
}

TEST(UsageFormatTest, CostsAndNames)
{
    EXPECT_EQ(formatCost(1.234), QStringLiteral("$1.23"));
    EXPECT_EQ(formatCost(12.5), QStringLiteral("$12.50"));
    EXPECT_EQ(capitalized(QStringLiteral("CLAUDE")), QStringLiteral("Claude"));
    EXPECT_EQ(capitalized(QStringLiteral("claude code")), QStringLiteral("Claude Code"));
    EXPECT_EQ(capitalized(QStringLiteral("alpha")), QStringLiteral("Alpha"));
}
