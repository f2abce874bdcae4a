// Key commands and question answers, from the phone and from the island: planned against what
// the screen shows, typed, and followed until the screen shows their effect.
#include "terminal/TerminalKeyCommands.h"

#include "terminal/QuestionAnswerPlan.h"
#include "terminal/TerminalInputServices.h"
#include "terminal/TerminalTyping.h"
#include "terminal/TuiScreenParser.h"
#include "terminal/TuiScreenText.h"
#include "terminal/TuiStateCapture.h"

#include "shared/SessionIds.h"

#include <algorithm>

namespace {

const QString kDelivered = QStringLiteral("Terminal input delivered");

// A line this short proves nothing: "Red?" may stand anywhere.
constexpr qsizetype shortestQuestionLine = 12;

// The question dialog draws the question on lines of its own (a long one wraps); the agent's
// record of an answered question ("· Which colour? → Red") holds it too, but never alone.
bool screenShowsQuestionLine(const QString& screen, const QString& question)
{
    const QString wanted = TuiScreenText::compactTuiKey(question);
    // With an empty key the minimum length below would drop to 0, and a blank line would pass as
    // the question.
    if (wanted.isEmpty())
        return false;
    const QStringList lines = TuiScreenText::screenLines(TuiScreenText::normalisedScreenText(screen));
    return std::any_of(lines.begin(), lines.end(), [&](const QString& line) {
        const QString shown = TuiScreenText::compactTuiKey(line);
        // A wrapped question fills a row with only its beginning, so the test is whether the
        // question starts with the row, not the reverse. For a 30-character key a row needs at
        // least 12 characters; for a 4-character key the minimum falls to 4, and the row must then
        // equal the whole key.
        return shown.size() >= std::min(wanted.size(), shortestQuestionLine) && wanted.startsWith(shown);
    });
}

}  // namespace

TerminalKeyCommands::TerminalKeyCommands(TerminalTyping& typing, QuestionAnswerInput& answers, TuiStateCapture& screen,
                                         const TerminalInputServices& services)
    : m_typing(typing), m_answers(answers), m_screen(screen), m_services(services)
{
}

// Tries up to three sources in order: an immediate capture, the pending question if the terminal
// shows it, and a capture made the way it is after input. Each fallback runs only while there is
// no state, so a first capture that finds some other terminal UI ends the search, and the last
// line turns it into none.
std::optional<TuiState> TerminalKeyCommands::visibleQuestion(
    const TerminalInputTarget& target, const std::optional<QString>& agentName,
    const PendingQuestion& pendingQuestion)
{
    (void)m_typing.recoverFromTranscriptPager(target);
    auto state = m_screen.captureTerminalTuiImmediately(target.sessionId, target.tty, agentName);
    if (!state && pendingQuestion) {
        state = pendingQuestion();
        if (state && !pendingQuestionOnScreen(target, *state))
            state.reset();
    }
    if (!state)
        state = m_screen.captureTerminalTuiAfterInput(target.sessionId, target.tty, agentName, false);
    return TuiStates::isAskUserQuestionCommand(state) ? state : std::nullopt;
}

// The parser misses a lone question (it has no tab bar), so the session's pending question
// stands in for it, but only where it is seen: its text on the screen, or, on a screen that
// cannot be read, the agent itself holding the terminal. Anywhere else the answer's keys would
// land in the agent's prompt (a history entry submitted) or in a program that replaced it.
bool TerminalKeyCommands::pendingQuestionOnScreen(const TerminalInputTarget& target, const TuiState& pending)
{
    const auto screen = m_screen.freshScreen(target.tty);
    // The subtitle is the text searched for, and the title takes its place only when there is no
    // subtitle. On an unreadable screen a target without a known process group counts as not
    // showing the question.
    const bool shown = screen ? screenShowsQuestionLine(*screen, pending.subtitle.value_or(pending.title))
                              : target.agentProcessGroup.has_value();
    if (!shown)
        m_services.realtimeLog(QStringLiteral("[Qdiag] pending question not on screen sid=%1 tty=%2")
                                   .arg(SessionIds::logId(target.sessionId), target.tty));
    return shown;
}

std::optional<TuiState> TerminalKeyCommands::keyCommandState(const TerminalInputTarget& target,
                                                             const std::optional<QString>& agentName,
                                                             const QString& input)
{
    // Plain input skips the capture and is planned without a state; that is no error, since
    // runTerminalInputCommand and runLocalTerminalInput insist on a state only for answers.
    if (!QuestionAnswerPlan::isTerminalUICommand(input))
        return std::nullopt;
    return m_screen.captureTerminalTuiAfterInput(target.sessionId, target.tty, agentName, false);
}

TerminalInjectionResult TerminalKeyCommands::typeInput(const TerminalInputTarget& target, bool answer,
                                                       const QString& input, const QString& keys,
                                                       const std::optional<TuiState>& state, const QString& label)
{
    if (!answer)
        return m_typing.deliver(keys, target, TerminalTyping::ChainUse::terminalKey);
    // Runs before the keys go in, so the diagnostics exist even when the injection then fails.
    m_answers.questionInjectDiagnostics(label, target, input, keys, state);
    return m_answers.injectQuestionAnswer(keys, target);
}

QuestionAnswerInput::SubmissionCheck TerminalKeyCommands::confirmAnswer(const TerminalInputTarget& target,
                                                                        const std::optional<QString>& agentName,
                                                                        const QString& input,
                                                                        const std::optional<TuiState>& state)
{
    QuestionAnswerInput::SubmissionCheck check = m_answers.verifyQuestionSubmission(target, agentName, input, state);
    // Does not depend on whether the answer counts as submitted. Both entry points come through
    // here, so neither has to publish the follow-up itself.
    if (check.nextQuestion)
        m_screen.publishFollowUpQuestion(target.sessionId, *check.nextQuestion);
    return check;
}

TerminalCommandResult TerminalKeyCommands::runTerminalInputCommand(
    const TerminalInputTarget& target, const std::optional<QString>& agentName, const QString& input,
    const PendingQuestion& pendingQuestion, const QElapsedTimer& started)
{
    const bool answer = QuestionAnswerPlan::isQuestionAnswerCommand(input);
    const std::optional<TuiState> state =
        answer ? visibleQuestion(target, agentName, pendingQuestion) : keyCommandState(target, agentName, input);
    // An answer is never typed without a question to plan it against, while a key command may go
    // on with no state.
    if (answer && !state)
        return TerminalCommandResult::failure(QStringLiteral("Question UI is not visible"), started.elapsed());
    // Has to be read before typing: it is the baseline that lets the refresh at the end tell a new
    // confirmation line from one that was already there.
    const auto before = m_screen.freshScreen(target.tty);
    const auto confirmationBefore =
        before ? TuiScreenParser::findModelEffortConfirmationLine(*before, input) : std::nullopt;

    const QString keys = QuestionAnswerPlan::questionAnswerKeystrokes(input, state, m_services.realtimeLog);
    if (keys.isEmpty()) {
        // An empty plan has two outcomes. For a focus move with a known state it is a success with
        // nothing typed, and the state goes back unchanged; for other input, or without a state,
        // it is a failure. The prefix is matched after trimming and lower-casing, so " Focus:"
        // counts too.
        if (state && input.trimmed().toLower().startsWith(QLatin1String("focus:")))
            return {.message = QStringLiteral("Terminal focus unchanged"), .state = state,
                    .durationMs = started.elapsed()};
        return TerminalCommandResult::failure(QStringLiteral("Unsupported terminal input"));
    }
    if (!typeInput(target, answer, input, keys, state, QStringLiteral("pre-inject/remote-cmd")).success)
        return TerminalCommandResult::failure(QStringLiteral("Terminal input failed"), started.elapsed());
    // Taken before the waits that follow, so the reported duration ends at delivery. If the keys
    // are in after 400 ms and the check lasts until 2000 ms, the result says 400, also when the
    // check fails.
    const qint64 atDelivery = started.elapsed();

    if (answer) {
        const QuestionAnswerInput::SubmissionCheck check = confirmAnswer(target, agentName, input, state);
        // The keys have already been typed here, so this failure says that the submission was not
        // confirmed, not that nothing reached the terminal. Running the command again would type
        // them a second time.
        if (!check.submitted)
            return TerminalCommandResult::failure(check.message, atDelivery);
        // Clears the session's state only when no question follows; otherwise it would wipe out
        // the one confirmAnswer has just published.
        if (!check.nextQuestion)
            m_screen.publish(target.sessionId, std::nullopt);
        return {.message = kDelivered, .state = check.nextQuestion, .durationMs = atDelivery};
    }
    const TuiStateCapture::Refresh after =
        m_screen.refreshTuiStateAfterInput(target.sessionId, target.tty, agentName, input, state, confirmationBefore);
    // A confirmation serves as the message and as the only entry in the list. Without one the list
    // stays empty and the message claims no more than delivery.
    return {.message = after.confirmation.value_or(kDelivered),
            .state = after.state,
            .confirmations = after.confirmation ? QStringList{*after.confirmation} : QStringList{},
            .durationMs = atDelivery};
}

// Plans and types like runTerminalInputCommand, but reports the stage reached instead of a
// message. It reads no confirmation baseline and does no refresh after a key press, so only
// answers are followed up. An empty plan is unsupported input here even for a focus move.
LocalTerminalInputResult TerminalKeyCommands::runLocalTerminalInput(
    const TerminalInputTarget& target, const std::optional<QString>& agentName, const QString& input,
    const PendingQuestion& pendingQuestion)
{
    using Stage = LocalTerminalInputResult::Stage;
    const bool answer = QuestionAnswerPlan::isQuestionAnswerCommand(input);
    const std::optional<TuiState> state =
        answer ? visibleQuestion(target, agentName, pendingQuestion) : keyCommandState(target, agentName, input);
    if (answer && !state)
        return {.stage = Stage::questionUiMissing};
    const QString keys = QuestionAnswerPlan::questionAnswerKeystrokes(input, state, m_services.realtimeLog);
    if (keys.isEmpty())
        return {.stage = Stage::unsupportedInput};
    const TerminalInjectionResult typed =
        typeInput(target, answer, input, keys, state, QStringLiteral("pre-inject/submit"));
    // Delivery covers the typing alone. An answer whose keys went in but whose question did not
    // move on has delivered set to true and notSubmitted filled in, so a caller has to look at
    // both.
    LocalTerminalInputResult result{.stage = Stage::delivery, .delivered = typed.success,
                                    .bytesInjected = typed.bytesInjected};
    if (typed.success && answer) {
        const QuestionAnswerInput::SubmissionCheck check = confirmAnswer(target, agentName, input, state);
        if (!check.submitted)
            result.notSubmitted = check.message;
    }
    return result;
}
