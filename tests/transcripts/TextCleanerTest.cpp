#include "transcripts/TextCleaner.h"

#include <gtest/gtest.h>

using ConversationReader::cleanText;

struct CleanCase {
    const char* input;
    const char* expected;  // nullptr: nothing visible is left
};

class TextCleanerTest : public ::testing::TestWithParam<CleanCase> {};

TEST_P(TextCleanerTest, CleansToOneLine)
{
    const auto cleaned = cleanText(QString::fromUtf8(GetParam().input));
    if (GetParam().expected)
        EXPECT_EQ(cleaned, QString::fromUtf8(GetParam().expected));
    else
        EXPECT_FALSE(cleaned) << cleaned->toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextCleanerTest,
    ::testing::Values(CleanCase{"", nullptr}, CleanCase{" \t\n \n", nullptr},
                      CleanCase{"First paragraph.\n\n\nSecond\tparagraph.  ", "First paragraph. Second paragraph."},
                      CleanCase{"<command-name>/clear</command-name>", "/clear"},
                      CleanCase{"a < b and c > d", "a d"},
                      CleanCase{"<system-reminder\nmultiline=\"1\">kept</system-reminder>", "kept"},
                      CleanCase{"look [Image #1] here [Image: source: /tmp/x.png] now", "look here now"},
                      CleanCase{"**bold** text", "bold text"}, CleanCase{"a ** b", "a ** b"},
                      CleanCase{"****", "****"}, CleanCase{"<only-a-tag>", nullptr}, CleanCase{"[Image #2]", nullptr},
                      CleanCase{"wide\u00a0space\u2003here", "wide space here"}));

TEST(TextCleanerAbsentTest, AbsentStaysAbsent)
{
    EXPECT_FALSE(cleanText(std::nullopt));
}
