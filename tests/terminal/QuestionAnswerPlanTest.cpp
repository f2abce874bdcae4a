/*
 * Turns answer commands such as select:2 or text:abc into the keys to type at an agent's prompt,
 * and checks them against a spelt-out key list. The plan depends on an optional TuiState, which
 * tells where the cursor is and which options are ticked. Recorded screens pass through the parser
 * first, while the grammar cases use states built by hand with question(). An empty expected
 * string means that nothing may be typed. The remaining tests cover refused keys, the diagnostic
 * line and the functions that sort commands into groups.
 */
#include "terminal/QuestionAnswerPlan.h"

#include "TuiFixtures.h"
#include "terminal/TuiScreenParser.h"
#include "support/ScreenFixtures.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace QuestionAnswerPlan;

namespace {

// Keys spelt out so that a failing case reads like the table.
QString keys(std::initializer_list<const char*> names)
{
    // A name that is not in this table is taken as literal text through the default of value(). So
    // keys({"9", "Return"}) is the character 9 followed by the Return key, and typed text such as
    // "Teal please" can stand in the same list.
    static const QHash<QString, QString> named{{QStringLiteral("Up"), upKey},       {QStringLiteral("Down"), downKey},
                                               {QStringLiteral("Right"), rightKey}, {QStringLiteral("Left"), leftKey},
                                               {QStringLiteral("Return"), returnKey}, {QStringLiteral("Esc"), escapeKey},
                                               {QStringLiteral("Tab"), tabKey},     {QStringLiteral("Space"), spaceKey}};
    QString out;
    for (const char* name : names)
        out += named.value(QString::fromUtf8(name), QString::fromUtf8(name));
    return out;
}

QString encoded(const QJsonObject& payload)
{
    // An answer: command carries its payload as base64 of compact JSON. Base64 is plain ASCII, so
    // fromLatin1 loses nothing.
    return QString::fromLatin1(QJsonDocument(payload).toJson(QJsonDocument::Compact).toBase64());
}

TuiState question(QList<TuiOption> options)
{
    TuiState state;
    state.kind = TuiState::kindQuestion;
    state.command = QStringLiteral("ask_user_question");
    state.options = std::move(options);
    return state;
}

// ── Plans for the screens recorded from the agents ──────────────────────────────────────────

struct ScreenCase {
    const char* fixture;
    const char* agent;
    const char* command;
    // Empty when the command must type nothing on this screen, for example focus:1 while the
    // cursor is already on the first option.
    QString expected;
};

class RecordedScreenPlanTest : public ::testing::TestWithParam<ScreenCase> {};

// Screens the parser reads no state from are answered with the plain keys of each rule.
TEST_P(RecordedScreenPlanTest, PlansTheKeysForTheScreen)
{
    // The agent's name goes to the parser along with the text. The result may hold no state, and
    // it is passed on as it is, so the planner's fallback is tested too.
    const auto state = TuiScreenParser::parseInteractiveTuiScreen(screenFixture(GetParam().fixture),
                                                                  QString::fromUtf8(GetParam().agent));
    EXPECT_EQ(questionAnswerKeystrokes(QString::fromUtf8(GetParam().command), state), GetParam().expected)
        << GetParam().fixture << " " << GetParam().command;
}

// With the cursor on option 1, select:3 is two steps down and then Return, while focus:2 is one
// step without Return. Option 9 is not on the screen, so its number is typed instead. select:Blue
// plans nothing, since Blue is a label and not an option's key. The case of the command and a
// space after the colon make no difference.
INSTANTIATE_TEST_SUITE_P(
    Screens, RecordedScreenPlanTest,
    ::testing::Values(
        // A question of several, with tabs, cursor on "1. Red".
        ScreenCase{"claude-question", "Claude", "select:1", keys({"Return"})},
        ScreenCase{"claude-question", "Claude", "SELECT: 3", keys({"Down", "Down", "Return"})},
        ScreenCase{"claude-question", "Claude", "select:9", keys({"9", "Return"})},
        ScreenCase{"claude-question", "Claude", "focus:2", keys({"Down"})},
        ScreenCase{"claude-question", "Claude", "text:Teal please", keys({"Teal please", "Return"})},
        ScreenCase{"claude-question", "Claude", "submit_question", keys({"Right", "Return"})},
        ScreenCase{"claude-question", "Claude", "submit_text_question", keys({"Tab", "Return"})},
        ScreenCase{"claude-question", "Claude", "esc", keys({"Esc"})},
        // A question asked alone is read like one of several: the cursor moves to the option.
        ScreenCase{"claude-question-single", "Claude", "select:2", keys({"Down", "Return"})},
        ScreenCase{"claude-question-single", "Claude", "select:Blue", QString()},
        // The review step: no state, so numbers and plain keys.
        ScreenCase{"claude-question-submit", "Claude", "submit_question", keys({"Right", "Return"})},
        ScreenCase{"claude-question-submit", "Claude", "select:1", keys({"1", "Return"})},
        // A tool permission's numbered choices.
        ScreenCase{"claude-bash-approval", "Claude", "select:4", keys({"4", "Return"})},
        ScreenCase{"claude-bash-approval", "Claude", "cancel", keys({"Esc"})},
        // Model pickers, cursor on the first model.
        ScreenCase{"claude-model-picker", "Claude", "select:4", keys({"Down", "Down", "Down", "Return"})},
        ScreenCase{"claude-model-picker-high", "Claude", "focus:1", QString()},
        ScreenCase{"codex-model-picker", "Codex", "select:3", keys({"Down", "Down", "Return"})},
        ScreenCase{"codex-model-picker", "Codex", "right", keys({"Right"})}));

// ── The grammar on states of its own ────────────────────────────────────────────────────────

struct PlanCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold just
    // letters and digits, as GoogleTest requires.
    const char* name;
    QString command;
    // No value stands for a screen from which no state could be read; the planner then works from
    // the command alone.
    std::optional<TuiState> state;
    QString expected;
};

class PlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanTest, Plans)
{
    EXPECT_EQ(questionAnswerKeystrokes(GetParam().command, GetParam().state), GetParam().expected);
}

const TuiState oneTwoThree = question({option("1", "One", true), option("2", "Two"), option("3", "Three")});
// The cursor is on 1 but 2 is the ticked option. For select_many:1,3 the plan has to tick 1, step
// down and untick 2, then step down and tick 3: Space, Down, Space, Down, Space. Right and Return
// then submit.
const TuiState multi = question(
    {option("1", "A", true), option("2", "B", false, true), option("3", "C"), option("4", "D")});
// Here 1 and 3 are ticked from the start, so a request for exactly these two needs no toggle.
const TuiState ticked13 = question(
    {option("1", "A", true, true), option("2", "B"), option("3", "C", false, true), option("4", "D")});
// The fourth option takes free text. A text: command first moves there from option 1, three steps
// down, and then types.
const TuiState withFreeText = question(
    {option("1", "Red", true), option("2", "Blue"), option("3", "Green"), option("4", "Type something")});
// Free text sits on option 5 here. For key 2 with a text, the plan goes down once and ticks 2,
// goes down three more times to 5, types the text, and ends with Down and Return.
const TuiState fiveWithFreeText = question({option("1", "Red", true), option("2", "Blue"), option("3", "Green"),
                                            option("4", "Grey"), option("5", "Other")});
// With the cursor already on the submit option Return is enough. In the next state it is on
// Cancel, where a bare Return would choose that, so Right comes first.
const TuiState submitFocused = question({option("1", "Submit answers", true), option("2", "Cancel")});
const TuiState submitNotFocused = question({option("1", "Submit answers"), option("2", "Cancel", true)});

TuiState withSubmitKey(const char* submitKey)
{
    // Works on a copy, so the shared constant stays as it is for the other cases.
    TuiState state = oneTwoThree;
    // An option's own submit key replaces both the cursor movement and the Return: y is typed
    // alone, and esc becomes the Escape key.
    state.options[0].submitKey = QString::fromUtf8(submitKey);
    return state;
}

// Without a state the cursor is taken to be on option 1. A repeated key is not dropped there:
// select_many:2,2 goes down once and presses Space twice. In a structured answer the number 2
// works like the string "2". A single character is typed as it stands, but a longer unknown word,
// an empty payload and one that cannot be read plan nothing.
INSTANTIATE_TEST_SUITE_P(
    Grammar, PlanTest,
    ::testing::Values(
        PlanCase{"selectWithoutState", QStringLiteral("select:2"), std::nullopt, keys({"2", "Return"})},
        PlanCase{"selectWordWithoutState", QStringLiteral("select:yes"), std::nullopt, QString()},
        PlanCase{"submitKeyLetter", QStringLiteral("select:1"), withSubmitKey("y"), QStringLiteral("y")},
        PlanCase{"submitKeyEscape", QStringLiteral("select:1"), withSubmitKey("esc"), keys({"Esc"})},
        PlanCase{"selectMany", QStringLiteral("select_many:1,3"), multi,
                 keys({"Space", "Down", "Space", "Down", "Space", "Right", "Return"})},
        PlanCase{"selectManyWithoutState", QStringLiteral("select_many:2,2"), std::nullopt,
                 keys({"Down", "Space", "Space", "Right", "Return"})},
        PlanCase{"textToFreeTextOption", QStringLiteral("text:Hello There"), withFreeText,
                 keys({"Down", "Down", "Down", "Hello There", "Return"})},
        PlanCase{"textWordIsCaseless", QStringLiteral("TEXT:abc"), std::nullopt, keys({"abc", "Return"})},
        PlanCase{"submitOnFocusedSubmit", QStringLiteral("submit_question"), submitFocused, keys({"Return"})},
        PlanCase{"submitElsewhere", QStringLiteral("submit_question"), submitNotFocused, keys({"Right", "Return"})},
        PlanCase{"singleCharacter", QStringLiteral("y"), std::nullopt, QStringLiteral("y")},
        PlanCase{"unknownWord", QStringLiteral("yes"), std::nullopt, QString()},
        PlanCase{"structured", QStringLiteral("answer:") + encoded({{"keys", QJsonArray{"2"}}, {"text", "because"}}),
                 fiveWithFreeText, keys({"Down", "Space", "Down", "Down", "Down", "because", "Down", "Return"})},
        PlanCase{"structuredNumberKey", QStringLiteral("answer:") + encoded({{"keys", QJsonArray{2}}}), oneTwoThree,
                 keys({"Down", "Space", "Right", "Return"})},
        PlanCase{"structuredEmpty", QStringLiteral("answer:") + encoded({}), oneTwoThree, QString()},
        PlanCase{"structuredNotBase64", QStringLiteral("answer:%%%"), oneTwoThree, QString()}),
    [](const auto& info) { return std::string(info.param.name); });

// ── Hardening ───────────────────────────────────────────────────────────────────────────────

TEST(QuestionAnswerPlanHardening, RequestedTicksAlreadyShownAreSubmittedAsTheyStand)
{
    // Space toggles, so pressing it on options that are already ticked would clear them. As the
    // wanted set equals the ticked one, the plan goes straight to submitting.
    EXPECT_EQ(questionAnswerKeystrokes(QStringLiteral("select_many:1,3"), ticked13), keys({"Right", "Return"}));
    EXPECT_EQ(questionAnswerKeystrokes(QStringLiteral("answer:") + encoded({{"keys", QJsonArray{"1", "3"}}}), ticked13),
              keys({"Right", "Return"}));
}

TEST(QuestionAnswerPlanHardening, KeysOutsideTheWhitelistPlanNothing)
{
    // One bad key voids the whole command. In 1,3;rm the first key is fine, but it is not typed
    // either, so no half-made choice reaches the prompt.
    for (const char* command : {"select_many:1,3;rm", "select_many:1,a b", "select:\x1b", "\x03"})
        EXPECT_EQ(questionAnswerKeystrokes(QString::fromUtf8(command), multi), QString()) << command;
    // The same check covers keys that arrive inside a payload, where JSON can carry a line break
    // that would act as a key press.
    EXPECT_EQ(questionAnswerKeystrokes(QStringLiteral("answer:") + encoded({{"keys", QJsonArray{"1\n2"}}}), multi),
              QString());
    // A submit key read from elsewhere is typed only when it is a plain key.
    EXPECT_EQ(questionAnswerKeystrokes(QStringLiteral("select:1"), withSubmitKey(",")), QString());
}

TEST(QuestionAnswerPlanHardening, TypedTextLosesItsControlCharacters)
{
    // The escape character and the final control character are dropped, while the printable rest
    // of the arrow sequence stays as text. What was a cursor key becomes the harmless letters [B.
    EXPECT_EQ(questionAnswerKeystrokes(QStringLiteral("text:a\x1b[Bb\x15"), std::nullopt), keys({"a[Bb", "Return"}));
}

TEST(QuestionAnswerPlan, ArrowNavigationWritesItsDiagnosticLine)
{
    QStringList lines;
    const auto plan = arrowNavigateAndConfirmKeystrokes(QStringLiteral("2"), oneTwoThree,
                                                        [&](const QString& line) { lines << line; });
    EXPECT_EQ(plan, keys({"Down", "Return"}));
    // Indexes count from 0. The target's index 1 minus the focused index 0 gives delta 1, hence
    // one Down: 1b 5b 42, followed by 0d for Return.
    EXPECT_EQ(lines, QStringList{QStringLiteral(
                         "arrow nav targetKey=2 targetIdx=1 focusedIdx=0 delta=1 opts=[0:1*,1:2,2:3] hex=[1b 5b 42 0d]")});
    // A key that no option has gives no plan at all, and the call works without a log callback. In
    // the recorded cases above, the fallback for such a number is to type it.
    EXPECT_FALSE(arrowNavigateAndConfirmKeystrokes(QStringLiteral("7"), oneTwoThree));
}

TEST(QuestionAnswerPlan, CommandClassification)
{
    // Surrounding space and letter case are ignored. The words with a colon count by their prefix,
    // whatever follows it.
    for (const char* command : {"select:1", " Select_Many:1,2", "answer:e30=", "text:x", "submit_question",
                                "SUBMIT_TEXT_QUESTION"})
        EXPECT_TRUE(isQuestionAnswerCommand(QString::fromUtf8(command))) << command;
    // Moving the cursor, a bare key or a slash command is not an answer, even though the planner
    // can turn some of these into keys.
    for (const char* command : {"enter", "esc", "focus:1", "y", "/model"})
        EXPECT_FALSE(isQuestionAnswerCommand(QString::fromUtf8(command))) << command;
    // Confirm and cancel take a question forward or end it, whereas up just moves the cursor.
    EXPECT_TRUE(isQuestionFlowCommand(QStringLiteral("Confirm")));
    EXPECT_TRUE(isQuestionFlowCommand(QStringLiteral("cancel")));
    EXPECT_FALSE(isQuestionFlowCommand(QStringLiteral("up")));
    // This is the widest group: movement and escape belong to it as well as answers. Words are
    // compared whole after trimming, so " Up\n" is in while upward is out.
    for (const char* command : {"focus:2", " Up\n", "left", "select:1", "escape"})
        EXPECT_TRUE(isTerminalUICommand(QString::fromUtf8(command))) << command;
    for (const char* command : {"y", "/model", "upward", "run the tests"})
        EXPECT_FALSE(isTerminalUICommand(QString::fromUtf8(command))) << command;
}

TEST(QuestionAnswerPlan, NumberedTogglesReadSignedIntegersAndSkipTheRest)
{
    // Of these, 3 and 1 remain: x is no number, and 0 and -2 are below the first option. They are
    // visited in rising order, whatever the input order, so the plan ticks 1 where the cursor
    // starts, goes down twice and ticks 3.
    EXPECT_EQ(numberedToggleKeystrokes({QStringLiteral(" 3"), QStringLiteral("x"), QStringLiteral("+1"),
                                        QStringLiteral("0"), QStringLiteral("-2")}),
              keys({"Space", "Down", "Down", "Space"}));
}

}  // namespace
