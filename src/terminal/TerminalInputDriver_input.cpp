// Key commands and question answers, from the phone and from the island: planned against what
// the screen shows, typed, and followed until the screen shows their effect.
#include "terminal/TerminalInputDriver.h"

#include "terminal/QuestionAnswerPlan.h"
#include "terminal/TuiScreenParser.h"
#include "terminal/TuiScreenText.h"

#include "shared/SessionIds.h"

#include <algorithm>

namespace {

// Message of a successful command when no confirmation line was read from the screen. A submitted
// answer reports it too.
const QString kDelivered = QStringLiteral("Terminal input delivered");

// A line this short proves nothing: "Red?" may stand anywhere.
constexpr qsizetype shortestQuestionLine = 12;

// The question dialog draws the question on lines of its own (a long one wraps); the agent's
// record of an answered question ("· Which colour? → Red") holds it too, but never alone.
bool screenShowsQuestionLine(const QString& screen, const QString& question)
{
    const QString wanted = TuiScreenText::compactTuiKey(question);
    // With an empty key the minimum length below would be min(0, 12) = 0, and a blank screen line
    // could then pass for the question.
    if (wanted.isEmpty())
        return false;
    const QStringList lines = TuiScreenText::screenLines(TuiScreenText::normalisedScreenText(screen));
    return std::any_of(lines.begin(), lines.end(), [&](const QString& line) {
        const QString shown = TuiScreenText::compactTuiKey(line);
        // The test runs from the line to the question: the screen line must be a beginning of the
        // question, so the first row of a wrapped question is enough. A question of 40 key
        // characters needs a row of at least 12 of them, while one of 4 needs all 4. The record of
        // an answered question fails because its line goes on with text the question does not
        // have.
        return shown.size() >= std::min(wanted.size(), shortestQuestionLine) && wanted.startsWith(shown);
    });
}

}  // namespace

// Looks for the question in three places, cheapest first: the screen as it is now, the session's
// pending question if it can be seen, then the screen again after short waits. A state found by
// either capture has already been published by the time it is returned; the pending question is
// not published here.
std::optional<TuiState> TerminalInputDriver::visibleQuestion(
    const TerminalInputTarget& target, const std::optional<QString>& agentName,
    const std::function<std::optional<TuiState>()>& pendingQuestion)
{
    (void)recoverFromTranscriptPager(target);
    auto state = captureTerminalTuiImmediately(target.sessionId, target.tty, agentName);
    if (!state && pendingQuestion) {
        state = pendingQuestion();
        // Dropping the unseen question leaves the state empty, so the delayed capture below still
        // gets its turn.
        if (state && !pendingQuestionOnScreen(target, *state))
            state.reset();
    }
    // The last argument is false so that finding nothing leaves the published state as it was.
    if (!state)
        state = captureTerminalTuiAfterInput(target.sessionId, target.tty, agentName, false);
    // The parser also recognises dialogs that are not questions. Such a state counts as no
    // question here, since the answer's keys are planned for a question dialog.
    return TuiStates::isAskUserQuestionCommand(state) ? state : std::nullopt;
}

// The parser misses a lone question (it has no tab bar), so the session's pending question
// stands in for it, but only where it is seen: its text on the screen, or, on a screen that
// cannot be read, the agent itself holding the terminal. Anywhere else the answer's keys would
// land in the agent's prompt (a history entry submitted) or in a program that replaced it.
bool TerminalInputDriver::pendingQuestionOnScreen(const TerminalInputTarget& target, const TuiState& pending)
{
    const auto screen = freshScreen(target.tty);
    // The subtitle is taken as the question's text, and the title stands in only where there is no
    // subtitle.
    const bool shown = screen ? screenShowsQuestionLine(*screen, pending.subtitle.value_or(pending.title))
                              : target.agentProcessGroup.has_value();
    if (!shown)
        m_deps.realtimeLog(QStringLiteral("[Qdiag] pending question not on screen sid=%1 tty=%2")
                               .arg(SessionIds::logId(target.sessionId), target.tty));
    return shown;
}

// An empty result is not a failure here, unlike for an answer: the keys are then planned without a
// state. A terminal UI command with no dialog on screen costs both waits of the capture, 400 ms,
// before planning goes on.
std::optional<TuiState> TerminalInputDriver::keyCommandState(const TerminalInputTarget& target,
                                                              const std::optional<QString>& agentName,
                                                              const QString& input)
{
    if (!QuestionAnswerPlan::isTerminalUICommand(input))
        return std::nullopt;
    return captureTerminalTuiAfterInput(target.sessionId, target.tty, agentName, false);
}

// Only `keys` is typed. The original `input` and the state serve the diagnostics, which are
// written before the keys change the screen. Answers take their own injection path, other commands
// the ordinary delivery chain.
TerminalInjectionResult TerminalInputDriver::typeInput(const TerminalInputTarget& target, bool answer,
                                                       const QString& input, const QString& keys,
                                                       const std::optional<TuiState>& state, const QString& label)
{
    if (!answer)
        return deliver(keys, target, ChainUse::terminalKey);
    questionInjectDiagnostics(label, target, input, keys, state);
    return injectQuestionAnswer(keys, target);
}

// A follow-up question is published before the caller looks at the check, so both callers get this
// without doing it themselves.
TerminalInputDriver::SubmissionCheck TerminalInputDriver::confirmAnswer(const TerminalInputTarget& target,
                                                                        const std::optional<QString>& agentName,
                                                                        const QString& input,
                                                                        const std::optional<TuiState>& state)
{
    SubmissionCheck check = verifyQuestionSubmission(target, agentName, input, state);
    if (check.nextQuestion)
        publishFollowUpQuestion(target.sessionId, *check.nextQuestion);
    return check;
}

// The timer is started by the caller, so durations include the search for the dialog. The steps
// depend on their order: find the state, note the old confirmation, plan the keys, type them, and
// only then look for an effect.
TerminalCommandResult TerminalInputDriver::runTerminalInputCommand(
    const TerminalInputTarget& target, const std::optional<QString>& agentName, const QString& input,
    const std::function<std::optional<TuiState>()>& pendingQuestion, const QElapsedTimer& started)
{
    const bool answer = QuestionAnswerPlan::isQuestionAnswerCommand(input);
    const std::optional<TuiState> state =
        answer ? visibleQuestion(target, agentName, pendingQuestion) : keyCommandState(target, agentName, input);
    if (answer && !state)
        return TerminalCommandResult::failure(QStringLiteral("Question UI is not visible"), started.elapsed());
    // Read before typing, so that a confirmation line left over from an earlier command is not
    // taken for the effect of this one.
    const auto before = freshScreen(target.tty);
    const auto confirmationBefore =
        before ? TuiScreenParser::findModelEffortConfirmationLine(*before, input) : std::nullopt;

    const QString keys = QuestionAnswerPlan::questionAnswerKeystrokes(input, state, m_deps.realtimeLog);
    if (keys.isEmpty()) {
        // A focus command that needs no keys is answered with the state already known instead of
        // being called unsupported.
        if (state && input.trimmed().toLower().startsWith(QLatin1String("focus:")))
            return {.message = QStringLiteral("Terminal focus unchanged"), .state = state,
                    .durationMs = started.elapsed()};
        return TerminalCommandResult::failure(QStringLiteral("Unsupported terminal input"));
    }
    if (!typeInput(target, answer, input, keys, state, QStringLiteral("pre-inject/remote-cmd")).success)
        return TerminalCommandResult::failure(QStringLiteral("Terminal input failed"), started.elapsed());
    // Taken before the effect is awaited, so the reported duration covers delivery and not the
    // seconds that checking may add.
    const qint64 atDelivery = started.elapsed();

    if (answer) {
        const SubmissionCheck check = confirmAnswer(target, agentName, input, state);
        if (!check.submitted)
            return TerminalCommandResult::failure(check.message, atDelivery);
        // With no question left, the published state is cleared. Otherwise the next question is
        // returned as the new state.
        if (!check.nextQuestion)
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

// Plans and types like the remote command, but reports the stage reached instead of a message. It
// does not wait for the effect of a plain key command, and it does not clear the published state
// after an answer.
LocalTerminalInputResult TerminalInputDriver::runLocalTerminalInput(
    const TerminalInputTarget& target, const std::optional<QString>& agentName, const QString& input,
    const std::function<std::optional<TuiState>()>& pendingQuestion)
{
    using Stage = LocalTerminalInputResult::Stage;
    const bool answer = QuestionAnswerPlan::isQuestionAnswerCommand(input);
    const std::optional<TuiState> state =
        answer ? visibleQuestion(target, agentName, pendingQuestion) : keyCommandState(target, agentName, input);
    if (answer && !state)
        return {.stage = Stage::questionUiMissing};
    const QString keys = QuestionAnswerPlan::questionAnswerKeystrokes(input, state, m_deps.realtimeLog);
    if (keys.isEmpty())
        return {.stage = Stage::unsupportedInput};
    const TerminalInjectionResult typed =
        typeInput(target, answer, input, keys, state, QStringLiteral("pre-inject/submit"));
    LocalTerminalInputResult result{.stage = Stage::delivery, .delivered = typed.success,
                                    .bytesInjected = typed.bytesInjected};
    if (typed.success && answer) {
        const SubmissionCheck check = confirmAnswer(target, agentName, input, state);
        // `delivered` stays true here: the keys were typed, yet the answer was not seen to be
        // submitted. The caller has to look at both fields.
        if (!check.submitted)
            result.notSubmitted = check.message;
    }
    return result;
}
