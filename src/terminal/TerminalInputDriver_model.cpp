// Model and effort changes typed as the agent's own slash commands.
#include "terminal/TerminalInputDriver.h"

#include "terminal/ModelSelection.h"
#include "terminal/TuiScreenParser.h"

using namespace std::chrono_literals;

// The two optionals mean different things. An empty outer one says the command could not be typed;
// a filled outer one holding nothing says it was typed but no new confirmation line appeared.
std::optional<std::optional<QString>> TerminalInputDriver::typeSlashCommand(const TerminalInputTarget& target,
                                                                            const std::optional<QString>& agentName,
                                                                            const QString& text)
{
    const auto before = freshScreen(target.tty);
    // The refresh below skips a line equal to this one, so an old confirmation still on screen
    // does not count.
    const auto previous = before ? TuiScreenParser::findModelEffortConfirmationLine(*before, text) : std::nullopt;
    if (!injectTerminalPrompt(target, text, false))
        return std::nullopt;
    return refreshTuiStateAfterInput(target.sessionId, target.tty, agentName, text, std::nullopt, previous).confirmation;
}

// Sets the model first and the effort second, each as a command of its own. A failure to type the
// model ends the change before the effort is tried.
TerminalInputDriver::ModelChange TerminalInputDriver::applyModelViaSlashCommand(const TerminalInputTarget& target,
                                                                                const std::optional<QString>& agentName,
                                                                                const AgentModelSelectionPayload& payload)
{
    const QString alias = ModelSelection::claudeModelSlashArgument(payload);
    if (alias.isEmpty())
        return {QStringLiteral("Model value is required"), {}, {}};
    ModelChange change;
    // A change the agent did not confirm is reported as such, never recorded as the model.
    const auto note = [&](const std::optional<QString>& confirmation, const QString& asked) {
        if (confirmation) {
            change.lines << *confirmation;
            change.confirmedLines << *confirmation;
        } else {
            change.lines << asked + QStringLiteral(" (unconfirmed)");
        }
    };
    const auto model = typeSlashCommand(target, agentName, QStringLiteral("/model ") + alias);
    if (!model)
        return {QStringLiteral("Model selection failed"), {}, {}};
    // The display name is preferred for the message and the label is used only without one; the
    // typed command uses the alias in either case.
    note(*model, ModelSelection::commandSelectionResultMessage(QStringLiteral("/model"), alias,
                                                               payload.modelDisplay ? payload.modelDisplay
                                                                                    : payload.modelLabel));
    const auto effort = TuiOptionMatching::normalizeReasoningEffort(payload.effort);
    // Without a usable effort the model change alone is a complete result, with no error.
    if (!effort || *effort == QLatin1String("notsupported"))
        return change;
    // Keeps the second command 300 ms apart from the first.
    m_deps.pause(300ms);
    const auto effortLine = typeSlashCommand(target, agentName, QStringLiteral("/effort ") + *effort);
    if (!effortLine) {
        // The lines already noted for the model are kept beside the error, because that command
        // has been typed and may have taken effect.
        change.error = QStringLiteral("Effort selection failed");
        return change;
    }
    note(*effortLine, ModelSelection::commandSelectionResultMessage(QStringLiteral("/effort"), effort, std::nullopt));
    return change;
}
