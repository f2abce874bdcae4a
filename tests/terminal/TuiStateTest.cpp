/*
 * Checks how blocks of screen lines become prompt or menu states, and how those states are
 * compared and classified afterwards. Most tests build a small block, pass it to a builder with a
 * fixed time, and look at the optional result: empty means the block was refused. Running similar
 * blocks through both builders shows where their rules differ, for example on free text. The last
 * tests take finished states and check the signature, which must ignore the time stamp, and the
 * predicates on title and command.
 */
#include "terminal/TuiState.h"

#include "TuiFixtures.h"

#include <gtest/gtest.h>

using namespace TuiStates;

namespace {

// Converts from UTF-8 explicitly, since the texts hold characters such as "◐" and "←".
QStringList lines(std::initializer_list<const char*> texts)
{
    QStringList result;
    for (const char* text : texts)
        result.append(QString::fromUtf8(text));
    return result;
}

TEST(TuiStateBuildersTest, BlockIsCutBelowItsLowestOptionLine)
{
    // "2. Blue" is the lowest option line, so the three notes below it are cut away and reach
    // neither the raw text nor the subtitle.
    const auto state = buildTuiPromptState(lines({"Which colour?", "1. Red", "2. Blue", "note one", "note two",
                                                  "note three"}),
                                           TuiState::kindQuestion, QStringLiteral("ask_user_question"), claude, now);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->rawText.endsWith(QStringLiteral("2. Blue")));
    EXPECT_EQ(state->title, QStringLiteral("Which colour?"));
    EXPECT_FALSE(state->subtitle);
}

TEST(TuiStateBuildersTest, MenuWithoutFooterCountsOnlyAsModelPickerUnderSlashCommand)
{
    const QStringList selectOption = lines({"Select an option", "1. One", "2. Two"});
    // The slash-command flag does not rescue this block, because its title does not speak of a
    // model. Adding a footer line below makes the same block a menu even with the flag off.
    EXPECT_FALSE(buildTuiMenuState(selectOption, true, QString(), claude, now));
    EXPECT_FALSE(buildTuiMenuState(selectOption, false, QString(), claude, now));
    const auto withFooter = buildTuiMenuState(selectOption + lines({"Enter to confirm"}), false, QString(), claude, now);
    ASSERT_TRUE(withFooter);
    EXPECT_EQ(withFooter->kind, QStringLiteral("selection"));
    EXPECT_FALSE(withFooter->command);

    // "Select model" is itself a footer hint, so it stands whatever the flag.
    const auto selectModel = buildTuiMenuState(lines({"Select model", "1. Opus", "2. Sonnet"}), false, QString(),
                                               claude, now);
    ASSERT_TRUE(selectModel);
    EXPECT_EQ(selectModel->footer, QStringLiteral("Select model"));
    EXPECT_EQ(selectModel->command, QStringLiteral("/model"));

    const QStringList switchModel = lines({"Switch model?", "1. Yes", "2. No"});
    // The command text alone does not count; without the flag the block is refused.
    EXPECT_FALSE(buildTuiMenuState(switchModel, false, QStringLiteral("/model"), claude, now));
    // The flag lets the menu through, but the command is taken from the third argument, so an
    // empty one leaves it unset. In the next check the "❯" in front of "/model" is dropped.
    EXPECT_FALSE(buildTuiMenuState(switchModel, true, QString(), claude, now)->command);
    EXPECT_EQ(buildTuiMenuState(switchModel, true, QStringLiteral("❯ /model"), claude, now)->command,
              QStringLiteral("/model"));
}

TEST(TuiStateBuildersTest, MenuWithFooterButNoOptionsIsAPrompt)
{
    // The footer is enough to accept the block. With no options to pick from, the kind becomes
    // "prompt" and the middle line serves as subtitle.
    const auto state = buildTuiMenuState(lines({"Select a theme", "Some text", "Enter to confirm"}), false,
                                         QString(), claude, now);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->kind, QStringLiteral("prompt"));
    EXPECT_EQ(state->subtitle, QStringLiteral("Some text"));
    EXPECT_TRUE(state->options.isEmpty());
}

TEST(TuiStateBuildersTest, EffortLines)
{
    // Bare arrows are replaced by a readable hint, whereas arrows followed by words, as in the
    // third case, are kept as written. The level keeps its letter case.
    EXPECT_EQ(parsePickerEffortLine(lines({"1. Opus", "◐ medium effort ←→"})),
              (EffortLine{QStringLiteral("medium"), QStringLiteral("Use left/right to adjust")}));
    EXPECT_EQ(parsePickerEffortLine(lines({"Effort not supported · for this model"})),
              (EffortLine{QStringLiteral("Not supported"), QStringLiteral("for this model")}));
    EXPECT_EQ(parsePickerEffortLine(lines({"● High effort ←/→ to adjust"})),
              (EffortLine{QStringLiteral("High"), QStringLiteral("←/→ to adjust")}));
    // Contains the word "effort" but looks like code, so it is passed over.
    EXPECT_FALSE(parsePickerEffortLine(lines({"const effort = 1"})));
}

TEST(TuiStateBuildersTest, FreeTextOnlyForPrompts)
{
    const QStringList block = lines({"Which one?", "1. Yes", "2. Type something", "Enter to submit"});
    const auto prompt = buildTuiPromptState(block, TuiState::kindQuestion, QStringLiteral("ask_user_question"),
                                            claude, now);
    ASSERT_TRUE(prompt);
    EXPECT_TRUE(prompt->allowsFreeText);
    EXPECT_TRUE(prompt->toJson().value(QStringLiteral("allowsFreeText")).toBool());
    const auto menu = buildTuiMenuState(block, false, QString(), claude, now);
    ASSERT_TRUE(menu);
    // A menu still marks the option itself as free text; only the key for the whole state is
    // missing from its JSON.
    EXPECT_FALSE(menu->toJson().contains(QStringLiteral("allowsFreeText")));
    EXPECT_TRUE(menu->options[1].freeText);
}

TEST(TuiStateBuildersTest, PermissionPromptsAreLeftToThePermissionCards)
{
    const QStringList block = lines({"Do you want to proceed?", "1. Yes", "2. No", "Esc to cancel"});
    EXPECT_FALSE(buildTuiPromptState(block, TuiState::kindQuestion, QStringLiteral("ask_user_question"), claude, now));
    // The same block is accepted once the caller asks for the permission kind, so the refusal
    // depends on the requested kind and not on the text alone.
    EXPECT_TRUE(buildTuiPromptState(block, TuiState::kindPermissionChoice, QStringLiteral("computer_use_permission"),
                                    claude, now));
    EXPECT_FALSE(buildTuiMenuState(block, false, QString(), claude, now));
}

TEST(TuiStateBuildersTest, RawTextIsCutToWholeCharacters)
{
    // "Select x" and its line break take 9 characters and the run of "a" 2190, so the first flag
    // is number 2200 and the last one kept. A flag is one visible character but four UTF-16 units;
    // a cut at 2200 units would split it.
    const QString flags = QString(2190, u'a') + QStringLiteral("🇩🇪🇩🇪");
    const auto state = buildTuiMenuState({QStringLiteral("Select x"), flags, QStringLiteral("Enter to confirm")}, false,
                                         QString(), claude, now);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->rawText, QStringLiteral("Select x\n") + QString(2190, u'a') + QStringLiteral("🇩🇪"));
}

TEST(TuiStateSignatureTest, IgnoresOnlyTheTimeStamp)
{
    const QStringList block = lines({"Select a theme", "1. Dark", "2. Light", "Enter to confirm"});
    const auto first = buildTuiMenuState(block, false, QString(), claude, now);
    const auto later = buildTuiMenuState(block, false, QString(), claude, now.addSecs(1));
    ASSERT_TRUE(first && later);
    EXPECT_NE(first->toJson(), later->toJson());
    EXPECT_EQ(tuiStateSignature(*first), tuiStateSignature(*later));
    EXPECT_FALSE(tuiStateSignature(*first).contains(QStringLiteral("updatedAt")));
    // Keys are in sorted order and unset fields are left out: "allowsFreeText" and "command" would
    // otherwise stand between these two.
    EXPECT_TRUE(tuiStateSignature(*first).startsWith(QStringLiteral("{\"agentType\":\"Claude\",\"footer\":")));

    // Works on a copy so that the original stays available for comparison. A moved cursor is a
    // real change and must alter the signature.
    TuiState focusMoved = *first;
    focusMoved.options[1].focused = true;
    EXPECT_NE(tuiStateSignature(focusMoved), tuiStateSignature(*first));
}

TEST(TuiStatePredicatesTest, ModelPickerAndQuestionCommand)
{
    TuiState state;
    // The no-break space must match like a plain one, and text after the known wording is allowed.
    state.title = QStringLiteral("Select\u00A0Reasoning Level for GPT");
    EXPECT_TRUE(isModelPickerState(state));
    state.title = QStringLiteral("Switch model?");
    EXPECT_TRUE(isModelPickerState(state));
    state.title = QStringLiteral("Select a theme");
    EXPECT_FALSE(isModelPickerState(state));
    // The title still names a theme, so the command alone decides here.
    state.command = QStringLiteral("/model");
    EXPECT_TRUE(isModelPickerState(state));

    // The command is compared without regard to case. An unset command and an absent state both
    // answer false below.
    state.command = QStringLiteral("ASK_USER_QUESTION");
    EXPECT_TRUE(isAskUserQuestionCommand(state));
    state.command.reset();
    EXPECT_FALSE(isAskUserQuestionCommand(state));
    EXPECT_FALSE(isAskUserQuestionCommand(std::nullopt));
}

}  // namespace
