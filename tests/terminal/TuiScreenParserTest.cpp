/*
 * Feeds screens to the terminal-UI parser and checks which of them count as a choice waiting for
 * the user, and what is read from them. The first part uses screens recorded from the agent
 * programs, each compared with an expected state or with none. The second part builds small
 * screens by hand to pin down single rules: titles, footers, block limits and how far back the
 * parser looks. Two helpers are tested beside it, one that finds the line confirming a model or
 * effort change and one that recognises the transcript pager. The clock reading is fixed, so the
 * states compare exactly.
 */
#include "terminal/TuiScreenParser.h"

#include "TuiFixtures.h"
#include "platform/SortedJson.h"
#include "support/ScreenFixtures.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace TuiScreenParser;

namespace {

// ── Screens recorded from the real agent programs ────────────────────────────────────────────

struct Expected {
    QString kind;
    QString title;
    // Names what the choice belongs to: a slash command for a model picker, a fixed word for a
    // question.
    std::optional<QString> command;
    qsizetype optionCount = 0;
    // The label of the first focused option; a state that is read at all must have one.
    QString focusedLabel;
    // Set only where the picker shows an effort beside its models.
    std::optional<QString> effort;
};

struct RecordedCase {
    const char* fixture;
    // Part of the input, not a mere label: the same screen can be a question for one agent and
    // nothing for another.
    const char* agent;
    std::optional<Expected> expected;  ///< none: nothing waits for a choice
};

class RecordedScreenTest : public ::testing::TestWithParam<RecordedCase> {};

// The first assertion settles whether there is a state at all, and only then are the fields
// compared. The screens without a state matter as much as the others, because a wrongly read menu
// would offer the phone a choice that is not there.
TEST_P(RecordedScreenTest, ParsesToTheExpectedState)
{
    const auto state = parseInteractiveTuiScreen(screenFixture(GetParam().fixture),
                                                 QString::fromUtf8(GetParam().agent), now);
    const auto& expected = GetParam().expected;
    // Prints the text the parser took for a menu, which shows where an unexpected state came from.
    ASSERT_EQ(state.has_value(), expected.has_value()) << (state ? state->rawText.toStdString() : "none");
    if (!expected)
        return;
    EXPECT_EQ(state->kind, expected->kind);
    EXPECT_EQ(state->title, expected->title);
    EXPECT_EQ(state->command, expected->command);
    EXPECT_EQ(state->effort, expected->effort);
    ASSERT_EQ(state->options.size(), expected->optionCount);
    const auto focused = std::find_if(state->options.begin(), state->options.end(),
                                      [](const TuiOption& option) { return option.focused; });
    // Must stop the test here, as the next line would otherwise dereference the end iterator.
    ASSERT_NE(focused, state->options.end());
    EXPECT_EQ(focused->label, expected->focusedLabel);
    EXPECT_EQ(state->agentType, QString::fromUtf8(GetParam().agent));
}

// The two Claude model pickers have the same title, options and focus; only the effort tells them
// apart, so they check that it is read from the screen and not assumed.
INSTANTIATE_TEST_SUITE_P(
    Recorded, RecordedScreenTest,
    ::testing::Values(
        RecordedCase{"claude-question", "Claude",
                     Expected{"question", "Which colour should the banner use?", "ask_user_question", 3, "Red", {}}},
        RecordedCase{"claude-question-single", "Claude",
                     Expected{"question", "Which colour should the banner use?", "ask_user_question", 3, "Red", {}}},
        RecordedCase{"claude-model-picker", "Claude",
                     Expected{"selection", "Select model", "/model", 5, "Default (recommended)", "Medium"}},
        RecordedCase{"claude-model-picker-high", "Claude",
                     Expected{"selection", "Select model", "/model", 5, "Default (recommended)", "High"}},
        RecordedCase{"codex-model-picker", "Codex",
                     Expected{"selection", "Select Model and Effort", "/model", 8, "GPT-6.2-Sol", {}}},
        // The review step of several questions, the trust screen's choices without numbers and
        // the effort slider without a menu heading are no choice the phone can read.
        RecordedCase{"claude-question-submit", "Claude", std::nullopt},
        RecordedCase{"claude-trust", "Claude", std::nullopt},
        RecordedCase{"claude-effort", "Claude", std::nullopt},
        RecordedCase{"claude-idle", "Claude", std::nullopt},
        RecordedCase{"claude-working", "Claude", std::nullopt},
        RecordedCase{"claude-model-kept", "Claude", std::nullopt},
        // Codex's effort step shows no known footer hint, and no "/model" line stays on screen.
        RecordedCase{"codex-effort-picker", "Codex", std::nullopt},
        // Tool permissions are the permission cards' business, never a terminal-UI state.
        RecordedCase{"claude-bash-approval", "Claude", std::nullopt},
        RecordedCase{"codex-exec-approval", "Codex", std::nullopt},
        RecordedCase{"codex-idle", "Codex", std::nullopt},
        RecordedCase{"codex-working", "Codex", std::nullopt},
        RecordedCase{"codex-model-changed", "Codex", std::nullopt}),
    [](const auto& info) {
        std::string name = info.param.fixture;
        // GoogleTest allows only letters, digits and underscores in these names, and the fixture
        // names contain dashes.
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// Pins the JSON text exactly, since other programs read it. Keys stand in alphabetical order and
// unset fields such as the effort are left out, not written as null. The raw text starts at the
// question, keeps the cursor mark and has no indentation; the descriptions under Red and Blue
// appear there and not in the options.
TEST(RecordedScreenTest, QuestionStateInItsWireForm)
{
    const auto state = parseInteractiveTuiScreen(screenFixture("claude-question"), QStringLiteral("Claude"), now);
    ASSERT_TRUE(state);
    EXPECT_EQ(QString::fromUtf8(SortedJson::compact(state->toJson())).toStdString(),
              QStringLiteral(
                  R"({"agentType":"Claude","command":"ask_user_question","kind":"question","options":[)"
                  R"({"focused":true,"key":"1","label":"Red","selected":false},)"
                  R"({"focused":false,"key":"2","label":"Blue","selected":false},)"
                  R"({"focused":false,"key":"3","label":"Type something else","selected":false}],)"
                  R"("rawText":"Which colour should the banner use?\n❯ 1. Red\nWarm and loud\n2. Blue\nCalm and cool\n3. Type something else",)"
                  R"("title":"Which colour should the banner use?",)"
                  R"("updatedAt":"2026-01-31T09:15:00Z"})")
                  .toStdString());
}

// The screen that gives a full state for Claude gives none under another agent's name.
TEST(RecordedScreenTest, QuestionParsesOnlyForClaude)
{
    EXPECT_FALSE(parseInteractiveTuiScreen(screenFixture("claude-question"), QStringLiteral("Codex"), now));
}

TEST(RecordedScreenTest, ConfirmationLines)
{
    // A bare "enter" may confirm a model change, because Return is what closes a picker.
    EXPECT_EQ(findModelEffortConfirmationLine(screenFixture("codex-model-changed"), QStringLiteral("enter")),
              QStringLiteral("Model changed to gpt-6.2-sol low"));
    // The line on screen speaks of a model, so it does not answer an effort command, even though
    // it ends with an effort level.
    EXPECT_EQ(findModelEffortConfirmationLine(screenFixture("codex-model-changed"), QStringLiteral("/effort high")),
              std::nullopt);
    // Claude writes its confirmation behind a "⎿"; without it no Claude change would ever be confirmed.
    EXPECT_EQ(findModelEffortConfirmationLine(screenFixture("claude-model-kept"), QStringLiteral("/model")),
              QStringLiteral("Kept model as Opus 5.5 (default)"));
}

// ── Screens as the agents draw them elsewhere ────────────────────────────────────────────────

QString screen(std::initializer_list<const char*> lines)
{
    // The lines are UTF-8 literals, some with Korean text and box characters, hence fromUtf8. They
    // are joined without a line feed after the last one.
    QStringList result;
    for (const char* line : lines)
        result.append(QString::fromUtf8(line));
    return result.join(u'\n');
}

TEST(ScreenParserTest, EmptyOrOnlyEscapesGiveNone)
{
    EXPECT_FALSE(parseInteractiveTuiScreen(QString(), QStringLiteral("Claude"), now));
    // Not empty as a string, but nothing is left once escape sequences and blanks are taken away.
    EXPECT_FALSE(parseInteractiveTuiScreen(QStringLiteral(" \r\n\x1b[2J\x1b[0m\t\n"), QStringLiteral("Claude"), now));
}

TEST(ScreenParserTest, KoreanQuestionWithFullWidthQuestionMark)
{
    const auto state = parseInteractiveTuiScreen(
        screen({"작업 방식을 선택하세요", "어느 쪽으로 할까요？", "❯ 1. 빠르게", "2. 꼼꼼하게", "제출"}),
        QStringLiteral("Claude"), now);
    // "제출" below the options is a meaningful line: the question is not at rest yet.
    EXPECT_FALSE(state);
    // Here the last line is a key hint, which may stand below the options of a waiting question.
    // The question's mark is the full-width one, so looking for "?" alone would miss it.
    const auto asked = parseInteractiveTuiScreen(
        screen({"질문 · 제출", "어느 쪽으로 할까요？", "❯ 1. 빠르게", "2. 꼼꼼하게", "Enter to confirm"}),
        QStringLiteral("Claude"), now);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->kind, QStringLiteral("question"));
    EXPECT_EQ(asked->title, QStringLiteral("어느 쪽으로 할까요？"));
}

TEST(ScreenParserTest, QuestionTitleSkipsSubmitLinesAndSlashLines)
{
    // Going up from the options, the path and "Submit?" come before the real question. Neither may
    // become the title, although "Submit?" ends in a question mark too.
    const auto state = parseInteractiveTuiScreen(
        screen({"Which file should I open?", "Submit?", "/tmp/a", "❯ 1. a.txt", "2. b.txt"}),
        QStringLiteral("Claude"), now);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->title, QStringLiteral("Which file should I open?"));
    // There is a question and a numbered option, yet a path stands below them, and the parser
    // gives no state.
    EXPECT_FALSE(parseInteractiveTuiScreen(screen({"Which file?", "Submit", "1. a.txt", "/tmp/after"}),
                                           QStringLiteral("Claude"), now));
    // The only option line is the first line.
    EXPECT_FALSE(parseInteractiveTuiScreen(screen({"1. a.txt Submit"}), QStringLiteral("Claude"), now));
}

// Unlike the tool permissions among the recorded screens, this prompt does become a state, with a
// kind and a command of its own.
TEST(ScreenParserTest, ComputerUseOnlyAtRest)
{
    // The box's bottom border and the cancel hint follow the options here; neither counts as a
    // line that ends the rest.
    const QString prompt = screen({"Computer use wants to control these apps", "Safari, Finder", "❯ 1. Allow",
                                   "2. Deny", "╰────╯", "Esc to cancel"});
    const auto state = parseInteractiveTuiScreen(prompt, QStringLiteral("Claude"), now);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->kind, QStringLiteral("permission_choice"));
    EXPECT_EQ(state->command, QStringLiteral("computer_use_permission"));
    // One further line of text below the same prompt is enough to turn it into none: the prompt is
    // then old output with something newer under it.
    EXPECT_FALSE(parseInteractiveTuiScreen(prompt + "\n│ typed text", QStringLiteral("Claude"), now));
}

TEST(ScreenParserTest, LowerMenuFirstAndBlockLimits)
{
    // Both menus are complete, with heading, options and footer. The lower one is the newer output
    // of a terminal, so it must win.
    const auto state = parseInteractiveTuiScreen(
        screen({"Select a colour", "1. Red", "Enter to confirm", "Select a size", "1. Small", "2. Large",
                "Enter to confirm"}),
        QStringLiteral("Gemini"), now);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->title, QStringLiteral("Select a size"));

    // 102 lines in all: the heading, 100 options and the footer. The 80-line block ends before the
    // footer, and the last 64 lines hold options 38 to 100 and the footer, but no heading.
    QStringList many{QStringLiteral("Select one")};
    for (int i = 1; i <= 100; ++i)
        many.append(QStringLiteral("%1. item").arg(i));
    many.append(QStringLiteral("Enter to confirm"));
    const auto limited = parseInteractiveTuiScreen(many.join(u'\n'), QStringLiteral("Gemini"), now);
    // The heading's block ends 80 lines below it; the fallback then finds no heading in the last 64.
    EXPECT_FALSE(limited);
}

// The menu is whole and would be read if it were near enough to the end. A long history must not
// bring back a menu that scrolled away.
TEST(ScreenParserTest, OnlyTheLast320LinesCount)
{
    QStringList lines{QStringLiteral("Select a size"), QStringLiteral("1. Small"), QStringLiteral("Enter to confirm")};
    // The list grows to 403 lines, so the last 320 are "log 80" to "log 399" and the menu's three
    // lines lie outside.
    for (int i = 0; i < 400; ++i)
        lines.append(QStringLiteral("log %1").arg(i));
    EXPECT_FALSE(parseInteractiveTuiScreen(lines.join(u'\n'), QStringLiteral("Gemini"), now));
    // Cut to 300 lines, the same menu is within reach again. The 297 log lines under it do not
    // rule it out, in contrast to the question and permission screens above.
    EXPECT_TRUE(parseInteractiveTuiScreen(lines.mid(0, 300).join(u'\n'), QStringLiteral("Gemini"), now));
}

// Numbered lines and a footer hint are present, so only the missing heading can make the
// difference. Agents print such lists in ordinary answers.
TEST(ScreenParserTest, NumberedListWithoutHeadingIsNoMenu)
{
    EXPECT_FALSE(parseInteractiveTuiScreen(screen({"Steps done:", "1. Build", "2. Test", "Enter to confirm"}),
                                           QStringLiteral("Codex"), now));
}

// The two screens differ by the "/model" line alone. It takes the place of both the known heading
// and the footer hint, and it becomes the state's command.
TEST(ScreenParserTest, SlashCommandAboveMakesAModelPicker)
{
    EXPECT_FALSE(parseInteractiveTuiScreen(screen({"Switch model?", "1. Yes", "2. No"}), QStringLiteral("Claude"), now));
    const auto state = parseInteractiveTuiScreen(screen({"/model", "Switch model?", "1. Yes", "2. No"}),
                                                 QStringLiteral("Claude"), now);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->command, QStringLiteral("/model"));
}

TEST(ScreenParserTest, MenuHeadingLines)
{
    EXPECT_TRUE(isMenuHeaderLine(QStringLiteral("Select model")));
    EXPECT_TRUE(isMenuHeaderLine(QStringLiteral("Choose a theme")));
    // Begins like a heading, but the key hint in the same line makes it a footer. Taking it for a
    // heading would start a menu at the bottom of another one.
    EXPECT_FALSE(isMenuHeaderLine(QStringLiteral("Select all · esc to cancel")));
    // A list item in running text; the heading word has to open the line.
    EXPECT_FALSE(isMenuHeaderLine(QStringLiteral("- select x")));
}

// The pager is known by hints in combination. "q to quit" by itself is not enough, since other
// programs print it as well, and a false match would have a "q" typed into them.
TEST(ScreenParserTest, TranscriptPager)
{
    EXPECT_TRUE(isTranscriptPagerScreen(QStringLiteral("Worked for 3m\nq to quit · 100%")));
    EXPECT_TRUE(isTranscriptPagerScreen(QStringLiteral("rewind\nUp/Down to scroll")));
    EXPECT_FALSE(isTranscriptPagerScreen(QStringLiteral("q to quit")));
}

// A confirmation counts only for a command it can belong to, and only near the end of the screen.
TEST(ScreenParserTest, ConfirmationLineRules)
{
    const QString set = QStringLiteral("● Set model to Opus\n> done");
    // The bullet in front is dropped from the result, the command's case does not matter, and the
    // newer line below does not hide the confirmation.
    EXPECT_EQ(findModelEffortConfirmationLine(set, QStringLiteral("/MODEL opus")), QStringLiteral("Set model to Opus"));
    EXPECT_EQ(findModelEffortConfirmationLine(set, QStringLiteral("/effort high")), std::nullopt);
    // The word "confirm" names neither model nor effort, so it accepts an effort line as well.
    EXPECT_EQ(findModelEffortConfirmationLine(QStringLiteral("Set effort level to high"), QStringLiteral("confirm")),
              QStringLiteral("Set effort level to high"));
    // Without a command there is nothing that could have been confirmed, whatever the screen
    // shows.
    EXPECT_EQ(findModelEffortConfirmationLine(set, std::nullopt), std::nullopt);
    QStringList far{QStringLiteral("Set model to Opus")};
    // Forty newer lines make the confirmation the 41st from the end, too far back to belong to the
    // command just typed.
    for (int i = 0; i < 40; ++i)
        far.append(QStringLiteral("line %1").arg(i));
    EXPECT_EQ(findModelEffortConfirmationLine(far.join(u'\n'), QStringLiteral("/model")), std::nullopt);
}

}  // namespace
