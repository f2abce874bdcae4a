// Key commands of the phone: a key word, a focus move or a question answer, planned against
// what the screen shows, typed, and followed until the screen shows its effect.
#include "terminal/TerminalInputDriver.h"

#include "terminal/QuestionAnswerPlan.h"
#include "terminal/TuiScreenParser.h"

namespace {

const QString kDelivered = QStringLiteral("Terminal input delivered");

}  // namespace

std::optional<TuiState> TerminalInputDriver::visibleQuestion(
    const TerminalInputTarget& target, const std::optional<QString>& agentName,
    const std::function<std::optional<TuiState>()>& pendingQuestion)
{
    (void)recoverFromTranscriptPager(target);
    auto state = captureTerminalTuiImmediately(target.sessionId, target.tty, agentName);
    if (!state && pendingQuestion)
        state = pendingQuestion();
    if (!state)
        state = captureTerminalTuiAfterInput(target.sessionId, target.tty, agentName, false);
    return TuiStates::isAskUserQuestionCommand(state) ? state : std::nullopt;
}

TerminalCommandResult TerminalInputDriver::runTerminalInputCommand(
    const TerminalInputTarget& target, const std::optional<QString>& agentName, const QString& input,
    const std::function<std::optional<TuiState>()>& pendingQuestion, const QElapsedTimer& started)
{
    const bool answer = QuestionAnswerPlan::isQuestionAnswerCommand(input);
    std::optional<TuiState> state;
    if (answer) {
        state = visibleQuestion(target, agentName, pendingQuestion);
        if (!state)
            return TerminalCommandResult::failure(QStringLiteral("Question UI is not visible"), started.elapsed());
    } else if (QuestionAnswerPlan::isTerminalUICommand(input)) {
        state = captureTerminalTuiAfterInput(target.sessionId, target.tty, agentName, false);
    }
    const auto before = freshScreen(target.tty);
    const auto confirmationBefore =
        before ? TuiScreenParser::findModelEffortConfirmationLine(*before, input) : std::nullopt;

    const QString keys = QuestionAnswerPlan::questionAnswerKeystrokes(input, state, m_deps.realtimeLog);
    if (keys.isEmpty()) {
        if (state && input.trimmed().toLower().startsWith(QLatin1String("focus:")))
            return {.message = QStringLiteral("Terminal focus unchanged"), .state = state,
                    .durationMs = started.elapsed()};
        return TerminalCommandResult::failure(QStringLiteral("Unsupported terminal input"));
    }
    bool delivered = false;
    if (answer) {
        questionInjectDiagnostics(QStringLiteral("pre-inject/remote-cmd"), target, input, keys, state);
        delivered = injectQuestionAnswer(keys, target).success;
    } else {
        delivered = deliver(keys, target, ChainUse::terminalKey).success;
    }
    if (!delivered)
        return TerminalCommandResult::failure(QStringLiteral("Terminal input failed"), started.elapsed());
    const qint64 atDelivery = started.elapsed();

    if (answer) {
        const SubmissionCheck check = verifyQuestionSubmission(target, agentName, input, state);
        if (!check.submitted)
            return TerminalCommandResult::failure(check.message, atDelivery);
        if (check.nextQuestion)
            publishFollowUpQuestion(target.sessionId, *check.nextQuestion);
        else
            publish(target.sessionId, std::nullopt);
        return {.message = kDelivered, .state = check.nextQuestion, .durationMs = atDelivery};
    }
    const Refresh after =
        refreshTuiStateAfterInput(target.sessionId, target.tty, agentName, input, state, confirmationBefore);
    return {.message = after.confirmation.value_or(kDelivered),
            .state = after.state,
            .confirmations = after.confirmation ? QStringList{*after.confirmation} : QStringList{},
            .durationMs = atDelivery};
}
