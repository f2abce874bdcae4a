/*
 * Pins the three shortened forms of a session id and shows that shortening counts visible
 * characters, not QString's 16-bit units.
 */
#include "shared/SessionIds.h"

#include <gtest/gtest.h>

using SessionIds::compactSessionId;
using SessionIds::logId;
using SessionIds::shortSessionId;

TEST(SessionIdsTest, ShortCompactAndLogForms)
{
    struct Case {
        const char* id;
        const char* shortForm;
        const char* compactForm;
        const char* logForm;
    };
    // With two or more non-empty pieces between the dashes, the compact form is the second piece,
    // uncut: "a--b" gives "b", and the "session-" row keeps all 16 digits where the short form
    // keeps the last 8.
    const Case cases[] = {
        {"0197a1b2-c3d4-e5f6-a7b8-c9d0e1f2a3b4", "0197a1b2", "c3d4", "0197a1b2"},
        // Log lines keep the head of the id, where the keyed form keeps its tail.
        {"session-0123456789abcdef", "89abcdef", "0123456789abcdef", "session-"},
        {"abc", "abc", "abc", "abc"},
        {"abcdef123456", "abcdef12", "abcdef12", "abcdef12"},
        // One piece after dropping the empty one: the short rule decides.
        {"-abcdef123456", "-abcdef1", "-abcdef1", "-abcdef1"},
        {"a--b", "a--b", "b", "a--b"},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        const QString id = QString::fromUtf8(c.id);
        EXPECT_EQ(shortSessionId(id), QString::fromUtf8(c.shortForm)) << c.id;
        EXPECT_EQ(compactSessionId(id), QString::fromUtf8(c.compactForm)) << c.id;
        EXPECT_EQ(logId(id), QString::fromUtf8(c.logForm)) << c.id;
    }
}

TEST(SessionIdsTest, CountsWholeCharacters)
{
    // One flag is two code points, or four 16-bit units. Cutting nine flags to 8 units would leave
    // two flags, while the expected result is eight.
    const QString flag = QStringLiteral("\U0001F1E9\U0001F1EA");
    const QString id = QStringLiteral("session-") + flag.repeated(9);
    EXPECT_EQ(shortSessionId(id), flag.repeated(8));
    EXPECT_EQ(shortSessionId(flag.repeated(9)), flag.repeated(8));
    EXPECT_EQ(logId(flag.repeated(9)), flag.repeated(8));
}
