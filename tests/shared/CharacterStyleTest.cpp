/*
 * Pins the raw texts of styles and moods, which moods share a colour, and the rules that turn a
 * state, a count and the time of the last activity into a mood. The mood rules are a table run
 * against a fixed present time, so the rows can sit exactly on the boundaries.
 */
#include "shared/CharacterStyle.h"

#include <gtest/gtest.h>

TEST(CharacterStyleTest, RawValues)
{
    EXPECT_EQ(CharacterStyles::fromRawValue(QStringLiteral("ghost")), CharacterStyle::ghost);
    EXPECT_FALSE(CharacterStyles::fromRawValue(QStringLiteral("Ghost")));
    QStringList styles;
    for (auto s : CharacterStyles::allCases)
        styles << CharacterStyles::rawValue(s);
    EXPECT_EQ(styles.join(QLatin1Char(',')), QStringLiteral("cat,ghost,octopus"));
    // Moods are checked only for a round trip, so unlike the styles above their spelling is not
    // fixed here.
    for (auto m : ClaudeMoods::allCases)
        EXPECT_EQ(ClaudeMoods::fromRawValue(ClaudeMoods::rawValue(m)), m);
}

TEST(CharacterStyleTest, MoodColours)
{
    EXPECT_EQ(ClaudeMoods::color(ClaudeMood::compacting).name(), QStringLiteral("#bf5af2"));
    // Some moods share a colour on purpose of the palette, so colour alone cannot tell working
    // from turbo or permission from tired.
    EXPECT_EQ(ClaudeMoods::color(ClaudeMood::working), ClaudeMoods::color(ClaudeMood::turbo));
    EXPECT_EQ(ClaudeMoods::color(ClaudeMood::permission), ClaudeMoods::color(ClaudeMood::tired));
    EXPECT_NE(ClaudeMoods::color(ClaudeMood::done), ClaudeMoods::color(ClaudeMood::ready));
}

struct MoodCase {
    const char* state;
    int count;
    // Empty means that no activity is known; a negative number puts the last activity in the
    // future.
    std::optional<int> secondsAgo;
    ClaudeMood expected;
};

void PrintTo(const MoodCase& c, std::ostream* os)
{
    *os << c.state << " x" << c.count << " " << (c.secondsAgo ? std::to_string(*c.secondsAgo) + "s ago" : "no activity");
}

class MoodForSessionTest : public ::testing::TestWithParam<MoodCase> {};

TEST_P(MoodForSessionTest, DerivesTheMood)
{
    const QDateTime now = QDateTime::fromSecsSinceEpoch(2'000'000'000, Qt::UTC);
    const auto& c = GetParam();
    std::optional<QDateTime> last;
    // The sign is turned round, so 299 becomes a time 299 s before now and -60 a time one minute
    // after it.
    if (c.secondsAgo)
        last = now.addSecs(-*c.secondsAgo);
    EXPECT_EQ(ClaudeMoods::forSession(QString::fromLatin1(c.state), c.count, last, now), c.expected);
}

// A count of 3 gives multi even when the state is "permission"; a count of 2 does not. For
// "active", 299 s is still working, 300 to 1799 s is focused and 1800 s is tired, while a future
// or unknown time counts as working. States are case-sensitive and unknown ones give ready, so
// "Active" is ready although its activity is 10 s old.
INSTANTIATE_TEST_SUITE_P(Cases, MoodForSessionTest,
                         ::testing::Values(MoodCase{"permission", 3, std::nullopt, ClaudeMood::multi},
                                           MoodCase{"permission", 2, std::nullopt, ClaudeMood::permission},
                                           MoodCase{"active", 1, 299, ClaudeMood::working},
                                           MoodCase{"active", 1, 300, ClaudeMood::focused},
                                           MoodCase{"active", 1, 1799, ClaudeMood::focused},
                                           MoodCase{"active", 1, 1800, ClaudeMood::tired},
                                           MoodCase{"active", 1, -60, ClaudeMood::working},
                                           MoodCase{"active", 1, std::nullopt, ClaudeMood::working},
                                           MoodCase{"Active", 1, 10, ClaudeMood::ready},
                                           MoodCase{"compacting", 1, std::nullopt, ClaudeMood::compacting},
                                           MoodCase{"idle", 0, std::nullopt, ClaudeMood::ready},
                                           MoodCase{"completed", 1, std::nullopt, ClaudeMood::done},
                                           MoodCase{"done", 1, std::nullopt, ClaudeMood::done},
                                           MoodCase{"weird", 1, std::nullopt, ClaudeMood::ready}));
