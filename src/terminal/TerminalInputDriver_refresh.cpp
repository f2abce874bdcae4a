// The screen after input: captured again, parsed, and its state published for the phone.
#include "terminal/TerminalInputDriver.h"

#include "terminal/QuestionAnswerPlan.h"
#include "terminal/TuiOptionMatching.h"
#include "terminal/TuiScreenParser.h"

#include "platform/Log.h"
#include "platform/TextUtil.h"
#include "shared/SessionIds.h"

#include <array>

using namespace std::chrono_literals;

namespace {

// Each wait comes before a read of the screen, so there are ten reads. The early ones are close
// together to catch a quick redraw; the pauses add up to 8700 ms when nothing ever appears.
constexpr std::array refreshWaits{120ms, 180ms, 260ms, 360ms, 520ms, 760ms, 1000ms, 1400ms, 1800ms, 2300ms};
// Two reads, 120 ms and then a further 280 ms on, so a capture that finds nothing pauses for 400
// ms in all.
constexpr std::array afterInputWaits{120ms, 280ms};

void consoleLine(const QString& message)
{
    Log::console(lcTerminal, "Vestibrook", message);
}

}  // namespace

void TerminalInputDriver::publish(const QString& sessionId, const std::optional<TuiState>& state,
                                  const std::optional<QDateTime>& capturedAt)
{
    m_deps.publishTuiState(sessionId, state, capturedAt);
}

// An empty result covers both a screen that could not be read and one with no dialog the parser
// knows. Callers cannot tell the two apart.
std::optional<TuiState> TerminalInputDriver::captureAndParse(const QString& tty, const std::optional<QString>& agentName)
{
    const auto screen = freshScreen(tty);
    if (!screen)
        return std::nullopt;
    return TuiScreenParser::parseInteractiveTuiScreen(*screen, agentName.value_or(QStringLiteral("terminal")),
                                                      m_deps.now());
}

// A single look with no wait. Finding nothing publishes nothing, so a caller may go on to a slower
// capture without the shown state flickering.
std::optional<TuiState> TerminalInputDriver::captureTerminalTuiImmediately(const QString& sessionId, const QString& tty,
                                                                           const std::optional<QString>& agentName)
{
    auto state = captureAndParse(tty, agentName);
    if (!state)
        return std::nullopt;
    consoleLine(QStringLiteral("terminal tui captured immediate sid=%1 tty=%2 title=%3")
                    .arg(SessionIds::logId(sessionId), tty, state->title));
    publish(sessionId, state);
    return state;
}

// Blocks through the pauses and publishes the first state it finds. When none turns up, `clear`
// decides whether the published state is removed or left alone.
std::optional<TuiState> TerminalInputDriver::captureTerminalTuiAfterInput(const QString& sessionId, const QString& tty,
                                                                          const std::optional<QString>& agentName,
                                                                          bool clear)
{
    // Taken before the waits: a clearing is stamped with the moment the capture began, not the
    // moment it gave up.
    const QDateTime started = m_deps.now();
    for (const auto wait : afterInputWaits) {
        m_deps.pause(wait);
        if (auto state = captureAndParse(tty, agentName)) {
            consoleLine(QStringLiteral("terminal tui captured sid=%1 tty=%2 title=%3")
                            .arg(SessionIds::logId(sessionId), tty, state->title));
            publish(sessionId, state);
            return state;
        }
    }
    consoleLine(QStringLiteral("terminal tui not detected sid=%1 tty=%2 clear=%3")
                    .arg(SessionIds::logId(sessionId), tty, Log::boolText(clear)));
    if (clear)
        publish(sessionId, std::nullopt, started);
    return std::nullopt;
}

// Ends at the first sign of an effect: a new confirmation line, or else a dialog that is not the
// unchanged question. The confirmation is checked first on each screen, so it wins over a dialog
// shown beside it. An empty result means that neither was seen within the waits.
TerminalInputDriver::Refresh TerminalInputDriver::refreshTuiStateAfterInput(
    const QString& sessionId, const QString& tty, const std::optional<QString>& agentName, const QString& input,
    const std::optional<TuiState>& before, const std::optional<QString>& confirmationBefore)
{
    const QDateTime started = m_deps.now();
    // Without a state from before, the signature is empty and no dialog is taken for the unchanged
    // question.
    const std::optional<QString> beforeSignature =
        before ? std::optional(TuiStates::tuiStateSignature(*before)) : std::nullopt;
    const bool questionFlow = QuestionAnswerPlan::isQuestionFlowCommand(input);
    // An answer whose question is still on screen has not been taken yet: nothing new to show.
    const auto unchangedQuestion = [&](const TuiState& state) {
        return questionFlow && beforeSignature && *beforeSignature == TuiStates::tuiStateSignature(state);
    };
    std::optional<TuiState> last;
    for (const auto wait : refreshWaits) {
        m_deps.pause(wait);
        const auto screen = freshScreen(tty);
        // One unreadable screen is no verdict; the next, longer wait may bring a readable one.
        if (!screen)
            continue;
        const auto confirmation = TuiScreenParser::findModelEffortConfirmationLine(*screen, input);
        // This line was there before the input, so the screen is taken as not yet updated, and its
        // dialog is not parsed either.
        if (confirmation && confirmation == confirmationBefore)
            continue;
        if (confirmation) {
            // The confirmation shows that the command is done, so no dialog is left for the phone
            // to show.
            publish(sessionId, std::nullopt, started);
            return {std::nullopt, confirmation};
        }
        auto state =
            TuiScreenParser::parseInteractiveTuiScreen(*screen, agentName.value_or(QStringLiteral("terminal")),
                                                       m_deps.now());
        if (!state)
            continue;
        if (unchangedQuestion(*state)) {
            last = state;
            continue;
        }
        publish(sessionId, state);
        return {state, std::nullopt};
    }
    if (last) {
        if (unchangedQuestion(*last))
            return {};
        publish(sessionId, last);
        return {last, std::nullopt};
    }
    // For a plain command, no dialog after all the waits means the old one is gone, and it is
    // cleared. For a question command the published state is left as it is.
    if (!questionFlow)
        publish(sessionId, std::nullopt, started);
    return {};
}

// A state that yields no question data is passed over silently, with neither a log entry nor a
// publication.
void TerminalInputDriver::publishFollowUpQuestion(const QString& sessionId, const TuiState& state)
{
    const auto data = TuiOptionMatching::followUpQuestionData(state);
    if (!data)
        return;
    m_deps.realtimeLog(QStringLiteral("publishing follow-up question sid=%1 title=%2 options=%3")
                           .arg(sessionId, TextUtil::firstCharacters(state.title, 40))
                           .arg(data->value(QStringLiteral("options")).toArray().size()));
    // The receiver takes a list of questions, so the single one is wrapped in an array.
    m_deps.publishQuestion(sessionId, QJsonArray{*data});
}
