/*
 * Checks how rate-limit windows in JSON become percentages and seconds until reset. Two tables
 * cover the single values, with their several key names and formats; the later tests combine them
 * into snapshots. Times are measured against one fixed instant passed to the parser, so results do
 * not depend on the clock. Unusable input ends in zeros, not in an error.
 */
#include "shared/UsageSnapshot.h"
#include "support/TestJson.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

// This is 2023-11-14T22:13:20Z, so a reset at 23:13:20Z the same day is 3600 s away.
const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);

struct PercentCase {
    const char* window;
    int expected;
};

void PrintTo(const PercentCase& c, std::ostream* os) { *os << c.window; }

class PercentTest : public ::testing::TestWithParam<PercentCase> {};

TEST_P(PercentTest, ReadsTheFirstUsableKey)
{
    EXPECT_EQ(ClaudeUsageRateLimitParser::percent(json(GetParam().window)), GetParam().expected);
}

// utilization is a fraction and is multiplied by 100, while used_percentage and used_percent are
// percentages already. Halves round up (0.425 gives 42.5, then 43) and results are held within 0
// to 100. utilization wins when usable: numeric text is, but a leading space, a percent sign,
// "nan" or a boolean sends the search on to the next key.
INSTANTIATE_TEST_SUITE_P(Windows, PercentTest,
                         ::testing::Values(PercentCase{R"({"utilization": 0.424})", 42},
                                           PercentCase{R"({"utilization": 0.425})", 43},
                                           PercentCase{R"({"utilization": 1.7})", 100},
                                           PercentCase{R"({"used_percentage": -5})", 0},
                                           PercentCase{R"({"utilization": 0.5, "used_percentage": 80})", 50},
                                           PercentCase{R"({"utilization": "0.3"})", 30},
                                           PercentCase{R"({"utilization": " 0.3", "used_percentage": 7})", 7},
                                           PercentCase{R"({"utilization": "30%", "used_percent": 8})", 8},
                                           PercentCase{R"({"utilization": true, "used_percent": "12.5"})", 13},
                                           PercentCase{R"({"utilization": "nan", "used_percent": 9})", 9},
                                           PercentCase{R"({"used_percent": "1e400"})", 0},
                                           PercentCase{R"({})", 0}));

struct ResetCase {
    // Whole seconds from kNow until the reset, and 0 for a time already past.
    const char* window;
    int expected;
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.window; }

class ResetInTest : public ::testing::TestWithParam<ResetCase> {};

TEST_P(ResetInTest, ReadsSecondsMillisecondsAndDates)
{
    EXPECT_EQ(ClaudeUsageRateLimitParser::resetIn(json(GetParam().window), kNow), GetParam().expected);
}

// 1700003600 and 1700003600000 name the same instant, the second in milliseconds, and both give
// 3600. Fractions of a second are dropped, and offsets are honoured: 01:13:20+02:00 is 23:13:20Z.
// Null, an object, unreadable text or a date without a time passes the search on to the next key,
// as in the row that ends at 1700000060 and gives 60.
INSTANTIATE_TEST_SUITE_P(
    Windows, ResetInTest,
    ::testing::Values(ResetCase{R"({"resets_at": 1700003600})", 3600},
                      ResetCase{R"({"resets_at": 1700003600000})", 3600},
                      ResetCase{R"({"resets_at": "1700003600.9"})", 3600},
                      ResetCase{R"({"reset_at": 1699990000})", 0},
                      ResetCase{R"({"resetsAt": "2023-11-14T21:13:20.500Z"})", 0},
                      ResetCase{R"({"resetsAt": "2023-11-14T23:13:20.750Z"})", 3600},
                      ResetCase{R"({"resetAt": "2023-11-15T01:13:20+02:00"})", 3600},
                      ResetCase{R"({"resets_at": "soon", "resetAt": "2023-11-14T23:13:20Z"})", 3600},
                      ResetCase{R"({"resets_at": "2023-11-15", "resetAt": 1700000060})", 60},
                      ResetCase{R"({"resets_at": null, "reset_at": {}, "resetsAt": 1700000010})", 10},
                      ResetCase{R"({"resets_at": "inf"})", 0},
                      ResetCase{R"({})", 0}));

}  // namespace

TEST(RateLimitParserTest, WindowsObjects)
{
    EXPECT_EQ(ClaudeUsageRateLimitParser::parse({}, kNow), ClaudeUsageRateLimitSnapshot{});
    // The last two fields are the weekly percentage and seconds to reset; the absent five_hour
    // window leaves the first two at zero.
    EXPECT_EQ(ClaudeUsageRateLimitParser::parse(json(R"({"seven_day": {"utilization": 0.2, "resets_at": 1700000100}})"), kNow),
              (ClaudeUsageRateLimitSnapshot{0, 0, 20, 100}));
    // A window that is a bare number or null is treated like a missing one.
    EXPECT_EQ(ClaudeUsageRateLimitParser::parse(json(R"({"five_hour": 55, "seven_day": null, "other": {}})"), kNow),
              ClaudeUsageRateLimitSnapshot{});
    EXPECT_EQ(ClaudeUsageRateLimitParser::window(std::nullopt, kNow), std::make_pair(0, 0));
}

TEST(RateLimitParserTest, WeeklyFallback)
{
    struct Case {
        int fiveHour;
        int sevenDay;
        qint64 sevenDayResetIn;
        int expectedSevenDay;
    };
    // The weekly figure gives way to the five-hour one only when several conditions meet. {20, 97,
    // 3600} gives 20, but a five-hour value of 0 or 26 keeps 97, and so does a reset 90,000 s
    // away. A weekly 95 with 86,400 s left is still replaced, whereas 94 stays.
    const Case cases[] = {
        {20, 97, 3600, 20}, {0, 97, 3600, 97}, {26, 97, 3600, 97}, {20, 97, 90'000, 97},
        {1, 95, 86'400, 1}, {25, 94, 3600, 94},
    };
    for (const auto& c : cases) {
        const QJsonObject windows{
            {QStringLiteral("five_hour"), QJsonObject{{QStringLiteral("used_percentage"), c.fiveHour}}},
            {QStringLiteral("seven_day"), QJsonObject{{QStringLiteral("used_percentage"), c.sevenDay},
                                                      {QStringLiteral("resets_at"), kNow.toSecsSinceEpoch() + c.sevenDayResetIn}}},
        };
        const auto snapshot = ClaudeUsageRateLimitParser::parseWithWeeklyFallback(windows, kNow);
        EXPECT_EQ(snapshot.sevenDayPct, c.expectedSevenDay) << c.fiveHour << " " << c.sevenDay << " " << c.sevenDayResetIn;
        // Only the weekly percentage may be replaced; the five-hour value and the weekly reset
        // time must come through unchanged.
        EXPECT_EQ(snapshot.fiveHourPct, c.fiveHour);
        EXPECT_EQ(snapshot.sevenDayResetIn, c.sevenDayResetIn);
    }
}
