// Model and effort changes typed into a faked terminal whose screens follow what was typed.
#include "terminal/TerminalModelSelection.h"

#include "InputDriverFixture.h"
#include "support/ScreenFixtures.h"

namespace {

using TerminalModelSelectionTest = InputDriverTest;

// ── Model changes ───────────────────────────────────────────────────────────────────────────

TEST_F(TerminalModelSelectionTest, AModelChangeTheAgentDoesNotConfirmIsReportedButNotRecorded)
{
    // The prompt stays idle however often it is read, so no confirmation line ever turns up.
    screens = {screenFixture("claude-idle")};
    AgentModelSelectionPayload payload;
    payload.modelValue = QStringLiteral("claude-opus-5");
    // An effort the agent does not know must not stop the model change; it leaves no trace in the
    // result expected below.
    payload.effort = QStringLiteral("not supported");
    const auto change = models().applyModelViaSlashCommand(target, QStringLiteral("Claude"), payload);
    // The whole result is compared: the fields not named here keep their defaults, so an error or
    // a recorded confirmation would fail the test.
    EXPECT_EQ(change, (TerminalCommandResult{.message = QStringLiteral("Set model to opus (unconfirmed)")}));
    // The full model name is typed as its short alias, claude-opus-5 as opus. Only the end is
    // compared because other keys go in before the command.
    EXPECT_TRUE(typed().endsWith(QStringLiteral("/model opus\r")));
}

TEST_F(TerminalModelSelectionTest, AConfirmedModelChangeIsRecordedAndAMissingAliasTypesNothing)
{
    // The captures are served in order, so the confirmation first appears on the third one, after
    // two idle screens.
    screens = {screenFixture("claude-idle"), screenFixture("claude-idle"), screenFixture("claude-model-kept")};
    const auto change = models().applyModelViaSlashCommand(target, QStringLiteral("Claude"),
                                                           {.modelValue = QStringLiteral("opus")});
    ASSERT_EQ(change.confirmations.size(), 1);
    EXPECT_TRUE(change.confirmations.first().contains(QStringLiteral("Kept model as Opus 5.5")));

    // Drops the bytes of the first change, so that the emptiness check below speaks for the second
    // call alone.
    ttys->pushed.clear();
    // No Claude alias can be derived from this value, and the change is refused before the prompt
    // is even cleared.
    EXPECT_EQ(models().applyModelViaSlashCommand(target, QStringLiteral("Claude"), {.modelValue = QStringLiteral("gpt-6")}).error,
              QStringLiteral("Model value is required"));
    EXPECT_TRUE(ttys->pushed.isEmpty());
}

// ── Model pickers and command selections ────────────────────────────────────────────────────

TEST_F(TerminalModelSelectionTest, ACodexModelIsChosenInThePickerAndTheConfirmationRecorded)
{
    // Each Return moves the terminal on: the picker, then the agent's confirmation. (The
    // parser reads no state from Codex's reasoning step, so that step ends the road here.)
    screenForTyped = [](const QString& typed) {
        // The index is the number of Returns typed: 0 gives the idle prompt, 1 the picker, 2 the
        // confirmation. The cap at 2 keeps a further Return from reading past the array.
        static const char* const steps[] = {"codex-idle", "codex-model-picker", "codex-model-changed"};
        return screenFixture(steps[std::min<qsizetype>(typed.count(u'\r'), 2)]);
    };
    const auto result = models().applyModelViaPicker(
        target, QStringLiteral("Codex"),
        {.command = QStringLiteral("/model"), .modelDisplay = QStringLiteral("GPT-6.1 Terra"), .effort = QStringLiteral("high")});
    // The picker opens with its first model focused and the wanted one two rows below, hence two
    // cursor-downs before the Return.
    EXPECT_EQ(typed(), clearBytes + QStringLiteral("/model\r\x1b[B\x1b[B\r"));
    EXPECT_EQ(result.error, std::nullopt);
    // The confirmation is taken from the screen word for word, even though the request asked for
    // another model and effort.
    EXPECT_EQ(result.confirmations, QStringList{QStringLiteral("Model changed to gpt-6.2-sol low")});
}

TEST_F(TerminalModelSelectionTest, APickerThatStaysOnScreenDidNotFinish)
{
    // Anything typed brings up the picker, and no later Return closes it.
    screenForTyped = [](const QString& typed) {
        return screenFixture(typed.isEmpty() ? "codex-idle" : "codex-model-picker");
    };
    const auto result = models().applyModelViaPicker(target, QStringLiteral("Codex"),
                                                     {.modelDisplay = QStringLiteral("GPT-6.2-Sol")});
    // The wanted model already has the focus, so no cursor key is needed: the first Return sends
    // the command and the second one chooses.
    EXPECT_EQ(typed(), clearBytes + QStringLiteral("/model\r\r"));
    EXPECT_EQ(result.error, QStringLiteral("Model selector did not finish"));
}

TEST_F(TerminalModelSelectionTest, AModelThePickerDoesNotListTypesNothingMore)
{
    screenForTyped = [](const QString& typed) {
        return screenFixture(typed.isEmpty() ? "codex-idle" : "codex-model-picker");
    };
    const auto result = models().applyModelViaPicker(target, QStringLiteral("Codex"),
                                                     {.modelValue = QStringLiteral("nonexistent-9")});
    EXPECT_EQ(result.error, QStringLiteral("Requested model was not found in selector"));
    // The command has opened the picker by then, but neither a cursor key nor a second Return
    // follows, so no other model gets chosen by accident.
    EXPECT_EQ(typed(), clearBytes + QStringLiteral("/model\r"));
}

TEST_F(TerminalModelSelectionTest, ACommandSelectionIgnoresAConfirmationAlreadyOnScreen)
{
    // The old confirmation is there from the first capture on and never changes, so it cannot be
    // the answer to this command.
    screens = {screenFixture("claude-model-kept")};
    const auto result = models().applyCommandSelection(target, QStringLiteral("Claude"), QStringLiteral("/model opus"),
                                                       QStringLiteral("Set model to opus"));
    // The message handed in by the caller comes back with "(unconfirmed)" added, in place of the
    // stale line from the screen.
    EXPECT_EQ(result.message, QStringLiteral("Set model to opus (unconfirmed)"));
    EXPECT_TRUE(result.confirmations.isEmpty());
}

}  // namespace
