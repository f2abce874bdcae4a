/*
 * Feeds strings with terminal control sequences to stripEscapeSequences() and compares what is
 * left with the text a reader would see.
 */
#include "platform/TerminalText.h"

#include <gtest/gtest.h>

TEST(TerminalText, StripsEscapesAndKeepsTheVisibleText)
{
    // Each hyperlink sequence must end at its nearest terminator, or the text between two links
    // would vanish. In the last case "[1m" has no escape character before it and therefore stays.
    const struct {
        const char* name;
        QString input;
        QString visible;
    } cases[] = {
        {"colours and cursor", QStringLiteral("\x1b[1;31mred\x1b[0m \x1b[2K\x1b[?25lok"), QStringLiteral("red ok")},
        {"title ended by BEL", QStringLiteral("\x1b]0;codex\x07text"), QStringLiteral("text")},
        {"two hyperlinks ended by ESC \\",
         QStringLiteral("\x1b]8;;file:///a\x1b\\a.txt\x1b]8;;\x1b\\ and \x1b]8;;file:///b\x1b\\b.txt\x1b]8;;\x1b\\"),
         QStringLiteral("a.txt and b.txt")},
        {"two-character escape", QStringLiteral("\x1bMup"), QStringLiteral("up")},
        {"plain text", QStringLiteral("a [1m b"), QStringLiteral("a [1m b")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TerminalText::stripEscapeSequences(c.input), c.visible) << c.name;
}
