// Model and effort changes typed as the agent's own slash commands.
#include "terminal/TerminalModelSelection.h"

#include "terminal/ModelSelection.h"
#include "terminal/QuestionAnswerPlan.h"
#include "terminal/TerminalInputServices.h"
#include "terminal/TerminalTyping.h"
#include "terminal/TuiOptionMatching.h"
#include "terminal/TuiScreenParser.h"

using namespace std::chrono_literals;

namespace {

const QString kEnter = QStringLiteral("enter");

}  // namespace

TerminalModelSelection::TerminalModelSelection(TerminalTyping& typing, TuiStateCapture& screen,
                                               const TerminalInputServices& services)
    : m_typing(typing), m_screen(screen), m_services(services)
{
}

// None means the text could not be typed. A refresh without a confirmation means it was typed but
// nothing on screen confirmed it; callers report the first as a failure and the second as an
// unconfirmed change.
std::optional<TuiStateCapture::Refresh> TerminalModelSelection::typeSlashCommand(
    const TerminalInputTarget& target, const std::optional<QString>& agentName, const QString& text)
{
    // A confirmation already on screen before typing says nothing about this change.
    const auto before = m_screen.freshScreen(target.tty);
    const auto previous = before ? TuiScreenParser::findModelEffortConfirmationLine(*before, text) : std::nullopt;
    if (!m_typing.injectTerminalPrompt(target, text, false))
        return std::nullopt;
    return m_screen.refreshTuiStateAfterInput(target.sessionId, target.tty, agentName, text, std::nullopt, previous);
}

// Types up to two commands, the model first and then the effort, and gathers both into one result.
// Each command is followed up on screen before the next one is typed.
TerminalCommandResult TerminalModelSelection::applyModelViaSlashCommand(const TerminalInputTarget& target,
                                                                        const std::optional<QString>& agentName,
                                                                        const AgentModelSelectionPayload& payload)
{
    const QString alias = ModelSelection::claudeModelSlashArgument(payload);
    if (alias.isEmpty())
        return TerminalCommandResult::failure(QStringLiteral("Model value is required"));
    TerminalCommandResult change;
    QStringList lines;
    // A change the agent did not confirm is reported as such, never recorded as the model.
    const auto note = [&](const std::optional<QString>& confirmation, const QString& asked) {
        if (confirmation)
            change.confirmations << *confirmation;
        // Every command adds a line, but only confirmed ones add to the confirmations. A confirmed
        // model with an unconfirmed effort gives a message of two lines and a list of one.
        lines << confirmation.value_or(ModelSelection::unconfirmed(asked));
        change.message = lines.join(u'\n');
    };
    const auto model = typeSlashCommand(target, agentName, QStringLiteral("/model ") + alias);
    if (!model)
        return TerminalCommandResult::failure(QStringLiteral("Model selection failed"));
    note(model->confirmation, ModelSelection::commandSelectionResultMessage(QStringLiteral("/model"), alias,
                                                                            payload.modelDisplay ? payload.modelDisplay
                                                                                                 : payload.modelLabel));
    const auto effort = TuiOptionMatching::normalizeReasoningEffort(payload.effort);
    // Without a usable effort the model change alone is the complete result, not a partial
    // failure.
    if (!effort || *effort == QLatin1String("notsupported"))
        return change;
    m_services.pause(300ms);
    const auto effortLine = typeSlashCommand(target, agentName, QStringLiteral("/effort ") + *effort);
    if (!effortLine) {
        // The model command has already been typed, so the error is added to the result and the
        // model's message and confirmation are kept.
        change.error = QStringLiteral("Effort selection failed");
        return change;
    }
    note(effortLine->confirmation,
         ModelSelection::commandSelectionResultMessage(QStringLiteral("/effort"), effort, std::nullopt));
    return change;
}

// Takes `state` as input and output: after a move it holds the newly captured picker, so the
// caller's next keys are planned from where the highlight now stands. An empty plan leaves it
// alone and counts as success.
bool TerminalModelSelection::movePicker(const TerminalInputTarget& target, const std::optional<QString>& agentName,
                                        const QString& keys, TuiState& state)
{
    if (keys.isEmpty())
        return true;
    if (!m_typing.injectTerminalTextWithFallbacks(keys, target))
        return false;
    // Only failed typing returns false. If no capture comes back, the state from before the move
    // is kept, so true means that the keys were typed, not that the picker was seen to move.
    if (auto moved = m_screen.captureTerminalTuiAfterInput(target.sessionId, target.tty, agentName, false))
        state = std::move(*moved);
    return true;
}

// Drives the agent's picker in steps, each planned from the latest captured state: open it, move
// to the model, adjust the effort if this picker offers it, press return, and go through a second
// picker if one asks for the effort. Any failure returns at once, with no further keys typed to
// undo the earlier steps.
TerminalCommandResult TerminalModelSelection::applyModelViaPicker(const TerminalInputTarget& target,
                                                                  const std::optional<QString>& agentName,
                                                                  const AgentModelSelectionPayload& payload)
{
    using Result = TerminalCommandResult;
    const QString command = payload.command.value_or(QString()).trimmed();
    // A missing command and one made only of blanks both fall back to "/model".
    if (!m_typing.injectTerminalPrompt(target, command.isEmpty() ? QStringLiteral("/model") : command, false))
        return Result::failure(QStringLiteral("Model selector failed to open"));
    auto opened = m_screen.captureTerminalTuiAfterInput(target.sessionId, target.tty, agentName, true);
    if (!opened)
        return Result::failure(QStringLiteral("Model selector did not appear"));
    TuiState state = std::move(*opened);
    const auto modelKey = TuiOptionMatching::modelPickerOptionKey(payload, state);
    if (!modelKey)
        return Result::failure(QStringLiteral("Requested model was not found in selector"));
    // Has to come before the effort step, because the checks below read the state that this move
    // captured again.
    if (!movePicker(target, agentName, QuestionAnswerPlan::arrowKeysToOption(*modelKey, state), state))
        return Result::failure(QStringLiteral("Model selection failed"));
    auto effort = TuiOptionMatching::normalizeReasoningEffort(payload.effort);
    // Dropping the value here skips both the effort row and the second picker, and hands no effort
    // to the result message.
    if (effort == QLatin1String("notsupported"))
        effort.reset();
    // Changes the effort within the same picker and before return is pressed, so a single return
    // submits both choices.
    if (effort && TuiOptionMatching::tuiStateSupportsEffort(state) &&
        !movePicker(target, agentName, TuiOptionMatching::effortAdjustmentKeys(state, *effort), state))
        return Result::failure(QStringLiteral("Effort selection failed"));
    if (!m_typing.injectTerminalTextWithFallbacks(QuestionAnswerPlan::returnKey, target))
        return Result::failure(QStringLiteral("Model selection submit failed"));
    // Keeps the picker as it stood when return was pressed, because `state` is overwritten if a
    // second picker follows. It is set again after that picker's return, so the last check
    // compares against whichever picker was submitted last.
    TuiState submitted = state;
    TuiStateCapture::Refresh after =
        m_screen.refreshTuiStateAfterInput(target.sessionId, target.tty, agentName, kEnter, submitted, std::nullopt);

    // Pickers without an effort row ask for the reasoning level in a second picker.
    if (!after.confirmation && effort && !TuiOptionMatching::tuiStateSupportsEffort(submitted) && after.state) {
        // The state left after the first return is taken as the second picker, so the effort is
        // looked up among its options and the moves start from its highlight.
        state = *after.state;
        const auto effortKey = TuiOptionMatching::effortPickerOptionKey(*effort, state);
        if (!effortKey)
            return Result::failure(QStringLiteral("Requested effort was not found in selector"));
        if (!movePicker(target, agentName, QuestionAnswerPlan::arrowKeysToOption(*effortKey, state), state))
            return Result::failure(QStringLiteral("Reasoning selection failed"));
        if (!m_typing.injectTerminalTextWithFallbacks(QuestionAnswerPlan::returnKey, target))
            return Result::failure(QStringLiteral("Reasoning selection submit failed"));
        submitted = state;
        after =
            m_screen.refreshTuiStateAfterInput(target.sessionId, target.tty, agentName, kEnter, submitted, std::nullopt);
    }

    // A confirmation settles the outcome, even if the refresh also brought back a state.
    if (after.confirmation)
        return {.message = *after.confirmation, .confirmations = {*after.confirmation}};
    const QString asked = ModelSelection::unconfirmed(ModelSelection::modelSelectionResultMessage(payload, effort));
    // Something is still on screen and nothing was confirmed, so the caller gets that state along
    // with a message marked as unconfirmed.
    if (after.state)
        return {.message = asked, .state = after.state};
    // With neither a confirmation nor a state, one more direct read decides. A screen that parses
    // to the same signature as the submitted picker means that return did not close it, which is a
    // failure. A screen that is unreadable, shows no terminal UI or differs from that picker gives
    // the unconfirmed message instead.
    const auto screen = m_screen.freshScreen(target.tty);
    const auto shown = screen ? m_screen.parse(*screen, agentName) : std::nullopt;
    if (shown && TuiStates::tuiStateSignature(*shown) == TuiStates::tuiStateSignature(submitted))
        return Result::failure(QStringLiteral("Model selector did not finish"));
    return {.message = asked};
}

// `text` is what gets typed, while `asked` is only the wording used when no confirmation appears.
// Any state left on screen is returned in both cases, so a command that opens a picker can be
// carried on by the caller.
TerminalCommandResult TerminalModelSelection::applyCommandSelection(const TerminalInputTarget& target,
                                                                    const std::optional<QString>& agentName,
                                                                    const QString& text, const QString& asked)
{
    const auto after = typeSlashCommand(target, agentName, text);
    if (!after)
        return TerminalCommandResult::failure(QStringLiteral("Command selection failed"));
    return {.message = after->confirmation.value_or(ModelSelection::unconfirmed(asked)),
            .state = after->state,
            .confirmations = after->confirmation ? QStringList{*after->confirmation} : QStringList{}};
}
