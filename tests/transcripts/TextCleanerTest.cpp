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
                      CleanCase{"wide\u00a0space\u2003here", "wide space here"},
                      // Folded blanks and spaces beyond ASCII where a run of eight characters
                      // ends, and characters beyond ASCII that are no space.
                      CleanCase{"seven c  after", "seven c after"}, CleanCase{"eight ch  after", "eight ch after"},
                      CleanCase{"next\u0085line and more", "next line and more"},
                      CleanCase{"no\u00a0break and more", "no break and more"},
                      CleanCase{"ogham\u1680mark and more", "ogham mark and more"},
                      CleanCase{"tab\there and more", "tab here and more"},
                      CleanCase{"gr\u00fc\u00dfe \u65e5\u672c\u8a9e \u0100\u167f text",
                                "gr\u00fc\u00dfe \u65e5\u672c\u8a9e \u0100\u167f text"},
                      CleanCase{"fifteen chars\u3000x and more", "fifteen chars x and more"},
                      // Markup where a run of eight characters ends, in the last characters, and
                      // blanks a replace brings together.
                      CleanCase{"seven c**bold** and more", "seven cbold and more"},
                      CleanCase{"1234567[Image #1] and more", "1234567 and more"},
                      CleanCase{"the tail ends [Image #3]", "the tail ends"},
                      CleanCase{"the tail ends <b>", "the tail ends"},
                      CleanCase{"a ** b**c and more text", "a bc and more text"},
                      CleanCase{"a <i>x</i> [Imag and more text", "a x [Imag and more text"}));

TEST(TextCleanerAbsentTest, AbsentStaysAbsent)
{
    EXPECT_FALSE(cleanText(std::nullopt));
}

// The search jumps between occurrences of one character of the part: every place the part may
// start (first, last, after a false start, overlapping one) is still found, and a part cut off
// by the end of the text never.
TEST(ContainsTextTest, FindsThePartWhereverItStarts)
{
    using ConversationReader::containsText;
    const struct {
        const char16_t* text;
        const char* part;
        bool contained;
    } cases[]{
        {u"tool-use-id: 1", "tool-use-id", true},
        {u"see tool-use-id", "tool-use-id", true},
        {u"tool-use-ix tool-use-id", "tool-use-id", true},
        {u"tool-use-i", "tool-use-id", false},
        {u"ool-use-id", "tool-use-id", false},
        {u"[[Image #1]", "[Image", true},
        {u"[Imag", "[Image", false},
        {u"a * b ***", "**", true},
        {u"a * b *", "**", false},
        {u"gr\u00fc\u00dfe <command-name>", "<command-name>", true},
        {u"", "x", false},
        {u"anything", "", true},
        {u"all lower case", "case", true},
        {u"all lower cas", "case", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(containsText(QStringView(c.text), QLatin1StringView(c.part)), c.contained)
            << QString::fromUtf16(c.text).toStdString() << " / " << c.part;
}
