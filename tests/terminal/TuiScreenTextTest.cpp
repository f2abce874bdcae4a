/*
 * Checks, without a terminal, the helpers that turn captured screen text into something a program
 * can act on. The tests move from stripping escape sequences, through judging single lines, to
 * parsing option lines and a whole workspace trust screen. Two suites are table-driven: a row
 * holds one input with its expected results, and a single test body runs for each row. The other
 * tests set accepted texts beside near misses, which pins down where a rule stops matching. They
 * share only the escape constant, so none depends on another having run.
 */
#include "terminal/TuiScreenText.h"

#include "TuiFixtures.h"
#include "terminal/TuiState.h"

#include <QRegularExpression>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace TuiScreenText;

namespace {

// Kept as a string of its own and joined with +, because a hex escape in a literal swallows every
// hex digit after it: "\x1bcb" would be read as one number, not as escape, "c", "b".
const QString esc = QStringLiteral("\x1b");

// ── Escapes ──────────────────────────────────────────────────────────────────────────────────

struct StripCase {
    // Becomes the suffix of the test name, so it must be unique within the table and hold only
    // letters, digits or underscores, as GoogleTest requires.
    const char* name;
    QString text;
    QString stripped;  ///< stripAnsiEscapes
    QString scalars;   ///< stripAnsiEscapeScalars
};

class StripEscapesTest : public ::testing::TestWithParam<StripCase> {};

// Both strippers get the same input because their results differ on purpose: the first turns
// cursor movement into spaces and leaves some short escapes alone, the second removes those
// without a substitute.
TEST_P(StripEscapesTest, BothStrippersAnswerAsDocumented)
{
    EXPECT_EQ(stripAnsiEscapes(GetParam().text), GetParam().stripped);
    EXPECT_EQ(stripAnsiEscapeScalars(GetParam().text), GetParam().scalars);
}

// In the stripAnsiEscapes column, a cursor-forward count becomes that many spaces, held between 1
// and 80: 3 gives three, 0 gives one, 250 gives 80. A count too large to parse falls back to one
// space, and a missing count gives none. The two functions also part ways on string sequences: for
// the device string the first drops the payload "data" while the second keeps it, and for a
// command without terminator the first loses only the escape and "]" while the second drops
// everything to the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, StripEscapesTest,
    ::testing::Values(
        StripCase{"Empty", QString(), QString(), QString()},
        StripCase{"NoEscape", QStringLiteral("plain ❯ text"), QStringLiteral("plain ❯ text"),
                  QStringLiteral("plain ❯ text")},
        StripCase{"Colours", esc + "[1;32mgreen" + esc + "[0m", QStringLiteral("green"), QStringLiteral("green")},
        StripCase{"CursorForwardThree", "a" + esc + "[3Cb", QStringLiteral("a   b"), QStringLiteral("ab")},
        StripCase{"CursorForwardZero", "a" + esc + "[0Cb", QStringLiteral("a b"), QStringLiteral("ab")},
        StripCase{"CursorForwardClamped", "a" + esc + "[250Cb", "a" + QString(80, u' ') + "b", QStringLiteral("ab")},
        StripCase{"CursorForwardOverflow", "a" + esc + "[99999999999999999999Cb", QStringLiteral("a b"),
                  QStringLiteral("ab")},
        StripCase{"CursorForwardWithoutDigits", "a" + esc + "[Cb", QStringLiteral("ab"), QStringLiteral("ab")},
        StripCase{"LoneEscapeAtEnd", "end" + esc, "end" + esc, QStringLiteral("end")},
        StripCase{"EscapeDigit", "a" + esc + "7b", "a" + esc + "7b", QStringLiteral("ab")},
        StripCase{"EscapeLowerCase", "a" + esc + "cb", "a" + esc + "cb", QStringLiteral("ab")},
        StripCase{"TitleAndDeviceString",
                  "x" + esc + "]0;title\x07y" + esc + "Pdata" + esc + "\\z", QStringLiteral("xyz"),
                  QStringLiteral("xydataz")},
        StripCase{"UnterminatedCommand", "keep" + esc + "]8;;http://x", QStringLiteral("keep8;;http://x"),
                  QStringLiteral("keep")},
        // Two hyperlinks on one line: each command ends at its own terminator, so the visible
        // text between them stays.
        StripCase{"TwoHyperlinks",
                  esc + "]8;;http://a" + esc + "\\one" + esc + "]8;;" + esc + "\\ and " + esc + "]8;;http://b" + esc +
                      "\\two" + esc + "]8;;" + esc + "\\",
                  QStringLiteral("one and two"), QStringLiteral("one and two")}),
    [](const auto& info) { return std::string(info.param.name); });

// ── Line tests ───────────────────────────────────────────────────────────────────────────────

TEST(TuiLineTests, FoldedAndCompactForms)
{
    // The no-break space and the middle dot each turn into one ordinary space and runs are not
    // collapsed, so " · " ends up as the three spaces before "esc". Outer blanks go and letters
    // become lower case.
    EXPECT_EQ(foldedForm(QStringLiteral("  Enter\u00A0to Confirm \u00B7 Esc ")), QStringLiteral("enter to confirm   esc"));
    EXPECT_EQ(compactTuiKey(QStringLiteral("enter to confirm")), QStringLiteral("entertoconfirm"));
}

TEST(TuiLineTests, FooterHints)
{
    EXPECT_TRUE(isTuiFooterHintLine(QStringLiteral("Enter to confirm · Esc to cancel")));
    // A hint drawn without any blanks must still be recognised, so the match cannot rely on word
    // gaps.
    EXPECT_TRUE(isTuiFooterHintLine(QStringLiteral("Entertoconfirm·Esctocancel")));
    EXPECT_TRUE(isTuiFooterHintLine(QStringLiteral("Press enter to confirm or esc to cancel")));
    // Code-like lines never count, diff lines included.
    EXPECT_FALSE(isTuiFooterHintLine(QStringLiteral("- press esc to cancel")));
    EXPECT_FALSE(isTuiFooterHintLine(QStringLiteral("const hint = 'esc to cancel'")));
    // A line about keys is not enough; this one names no confirming or cancelling key.
    EXPECT_FALSE(isTuiFooterHintLine(QStringLiteral("? for shortcuts")));
}

TEST(TuiLineTests, CodeLikeLinesCatchWordsAsWell)
{
    EXPECT_TRUE(isCodeLikeLine(QStringLiteral("+ added line")));
    EXPECT_TRUE(isCodeLikeLine(QStringLiteral("return x")));
    EXPECT_TRUE(isCodeLikeLine(QStringLiteral("Write a letter")));  // "let" inside a word
    EXPECT_FALSE(isCodeLikeLine(QStringLiteral("Which colour?")));
}

TEST(TuiLineTests, FreeTextLabels)
{
    // Case and outer blanks do not matter, as "  CUSTOM " shows. The failing label is streamed out
    // because all five share one assertion.
    for (const char* label : {"Other", "  CUSTOM ", "Type something", "free text", "Type your own answer"})
        EXPECT_TRUE(isFreeTextOptionLabel(QString::fromUtf8(label))) << label;
    // A known word at the start does not suffice when more text follows it.
    EXPECT_FALSE(isFreeTextOptionLabel(QStringLiteral("Other option")));
}

TEST(TuiLineTests, MeaningfulLineAfterIgnoresFramesRulesAndFooters)
{
    // After the option come a frame edge, a rule of hyphens, a line mixing two rule characters,
    // and a footer hint; none of them counts as content.
    const QStringList lines{QStringLiteral("1. Yes"), QStringLiteral("╰──────╯"), QStringLiteral("-----"),
                            QStringLiteral("___ ==="), QStringLiteral("Esc to cancel")};
    EXPECT_FALSE(hasMeaningfulLineAfter(lines, 0));
    // From the last index there is nothing left to look at, which must answer false and not read
    // past the end.
    EXPECT_FALSE(hasMeaningfulLineAfter(lines, lines.size() - 1));
    // A frame character does not hide the text beside it: "│ typed" counts, while a line of frame
    // characters alone does not.
    EXPECT_TRUE(hasMeaningfulLineAfter(lines + QStringList{QStringLiteral("│ typed")}, 0));
}

TEST(TuiLineTests, PermissionPromptText)
{
    EXPECT_TRUE(isPermissionPromptText({QStringLiteral("Allow Bash"), QStringLiteral("to run ls?")}));
    // The lines are judged together. "esc to cancel" also appears in the last case below, and only
    // the company of "Bash command" makes it a permission prompt.
    EXPECT_TRUE(isPermissionPromptText({QStringLiteral("Bash command"), QStringLiteral("esc to cancel")}));
    EXPECT_TRUE(isPermissionPromptText({QStringLiteral("Do you want to proceed?")}));
    EXPECT_FALSE(isPermissionPromptText({QStringLiteral("Which colour?"), QStringLiteral("esc to cancel")}));
}

TEST(TuiLineTests, SplitAtMatchesKeepsEmptyPieces)
{
    EXPECT_EQ(splitAtRegexMatches(QStringLiteral("a  b    c"), tuiWhitespaceRunRegex()),
              (QStringList{"a", "b", "c"}));
    // A match at the very start leaves an empty first piece, so the position of a piece still
    // tells which column it came from.
    EXPECT_EQ(splitAtRegexMatches(QStringLiteral("  a"), tuiWhitespaceRunRegex()), (QStringList{"", "a"}));
    // Without a match the whole text comes back as the only piece, so the result is not empty
    // here.
    EXPECT_EQ(splitAtRegexMatches(QStringLiteral("abc"), tuiWhitespaceRunRegex()), (QStringList{"abc"}));
}

TEST(TuiLineTests, SharedExpressionsReadUnicodeDigitsAndBlanks)
{
    // Arabic-Indic digits and an ideographic space are digits and blanks to the shared expressions.
    EXPECT_TRUE(isOptionLine(QStringLiteral("\u0661.\u3000Yes")));
    EXPECT_TRUE(tuiWhitespaceRunRegex().match(QStringLiteral("a\u3000\u3000b")).hasMatch());
    // Letter case is ignored, but the word has to end after "effort", which is why "efforts" below
    // fails.
    EXPECT_TRUE(tuiEffortLineRegex().match(QStringLiteral("◐ HIGH effort")).hasMatch());
    EXPECT_FALSE(tuiEffortLineRegex().match(QStringLiteral("high efforts")).hasMatch());
}

// ── Option lines ─────────────────────────────────────────────────────────────────────────────

struct OptionCase {
    const char* name;
    QString line;
    // Holds std::nullopt when the line must be rejected as an option.
    std::optional<TuiOption> expected;
};

class OptionLineTest : public ::testing::TestWithParam<OptionCase> {};

// Comparing optionals covers both outcomes at once: a rejected line must give nullopt, and an
// accepted one must agree with the expected option as a whole.
TEST_P(OptionLineTest, ParsesToTheDocumentedOption)
{
    EXPECT_EQ(parseTuiOptionLine(GetParam().line), GetParam().expected);
}

// The helper's third argument is true for rows with a "❯" or ">" cursor, the fourth for
// "(current)", "[x]" or "✔". Two spaces split off a description, so "Yes  (y)" gives label "Yes"
// and description "(y)", while "Yes (y)" keeps it all as label; the submit key "y" is read either
// way. "(current)" and the tick are removed from the label, but "(recommended)" stays. A bullet,
// or a number with no text after it, gives no option.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionLineTest,
    ::testing::Values(
        OptionCase{"ColumnsAndSubmitKey", QStringLiteral("❯ 1. Yes  (y)"),
                   option("1", "Yes", true, false, QStringLiteral("(y)"), QStringLiteral("y"))},
        OptionCase{"SingleSpaceKeepsLabel", QStringLiteral("❯ 1. Yes (y)"),
                   option("1", "Yes (y)", true, false, std::nullopt, QStringLiteral("y"))},
        OptionCase{"CurrentMarker", QStringLiteral("  2. gpt-5 (current)  Fast and smart"),
                   option("2", "gpt-5", false, true, QStringLiteral("Fast and smart"))},
        OptionCase{"TickedBox", QStringLiteral("3. [x] Tests"), option("3", "Tests", false, true)},
        OptionCase{"EmptyBox", QStringLiteral("3. [ ] Tests"), option("3", "Tests", false, false)},
        OptionCase{"CheckmarkAndDescription",
                   QStringLiteral("❯ 1. Default (recommended) ✔  Use the default model"),
                   option("1", "Default (recommended)", true, true, QStringLiteral("Use the default model"))},
        OptionCase{"GreaterThanCursor", QStringLiteral("> 4. Type something"),
                   option("4", "Type something", true, false, std::nullopt, std::nullopt, true)},
        OptionCase{"EscapeSubmitKey", QStringLiteral("3. No, and tell Codex what to do differently (esc)"),
                   option("3", "No, and tell Codex what to do differently (esc)", false, false, std::nullopt,
                          QStringLiteral("esc"))},
        OptionCase{"BulletIsNoOption", QStringLiteral("• Running tests"), std::nullopt},
        OptionCase{"NumberWithoutText", QStringLiteral("1. "), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ── Workspace trust ──────────────────────────────────────────────────────────────────────────


TEST(WorkspaceTrustTest, NumberedTrustScreenGivesTerminalChoice)
{
    const QStringList lines{QStringLiteral("Accessing workspace:"),
                            QStringLiteral("Quick safety check: Is this a project you trust?"),
                            QStringLiteral("❯ 1. Yes, I trust this folder"), QStringLiteral("2. No, exit"),
                            QStringLiteral("Enter to confirm · Esc to cancel")};
    const auto state = parseWorkspaceTrustScreen(lines, QStringLiteral("Claude"), now);
    // Has to be an ASSERT, since the lines below dereference the optional.
    ASSERT_TRUE(state);
    EXPECT_EQ(state->kind, QStringLiteral("terminal_choice"));
    // The title is a fixed wording and not the heading on the screen, which reads "Accessing
    // workspace:".
    EXPECT_EQ(state->title, QStringLiteral("Workspace access"));
    EXPECT_EQ(state->subtitle, lines[1]);
    EXPECT_EQ(state->command, QStringLiteral("claude_trust_workspace"));
    EXPECT_EQ(state->footer, lines[4]);
    // Stops the test before options[0] is read from a list of the wrong size.
    ASSERT_EQ(state->options.size(), 2);
    EXPECT_TRUE(state->options[0].focused);
    // The raw text begins at the safety check line, so the heading at index 0 is left out and the
    // footer is kept.
    EXPECT_EQ(state->rawText, lines.mid(1).join(u'\n'));
    // The time stamp comes from the passed-in time, which keeps the result independent of the
    // clock.
    EXPECT_EQ(state->toJson().value(QStringLiteral("updatedAt")).toString(), QStringLiteral("2026-01-31T09:15:00Z"));
}

TEST(WorkspaceTrustTest, OneOptionOrOptionsOutOfReachGiveNone)
{
    const QString trust = QStringLiteral("Quick safety check");
    // A single option offers no choice, so even a screen with the trust wording gives no state.
    EXPECT_FALSE(parseWorkspaceTrustScreen({trust, QStringLiteral("1. Yes")}, QStringLiteral("Claude"), now));
    QStringList far{trust, QStringLiteral("1. Yes")};
    // The trust line has index 0, "1. Yes" index 1 and the filler 2 to 81, so "2. No" lands at 82.
    // An 81-line window starting at the trust line ends at index 80.
    for (int i = 0; i < 80; ++i)
        far.append(QStringLiteral("text"));
    far.append(QStringLiteral("2. No"));
    // Only "1. Yes" lies in the 81-line window.
    EXPECT_FALSE(parseWorkspaceTrustScreen(far, QStringLiteral("Claude"), now));
}

}  // namespace
