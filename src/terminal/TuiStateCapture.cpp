// The screen after input: captured again, parsed, and its state published for the phone.
#include "terminal/TuiStateCapture.h"

#include "terminal/QuestionAnswerPlan.h"
#include "terminal/TerminalInputServices.h"
#include "terminal/TuiOptionMatching.h"
#include "terminal/TuiScreenParser.h"

#include "platform/Log.h"
#include "platform/TextUtil.h"
#include "shared/SessionIds.h"

#include <array>

using namespace std::chrono_literals;

namespace {

// Each entry is the gap before the next look, not a time from the start: the first looks come
// about 120, 300 and 560 ms in, plus what the captures themselves take.
constexpr std::array refreshWaits{120ms, 180ms, 260ms, 360ms, 520ms, 760ms, 1000ms, 1400ms, 1800ms, 2300ms};
// The second gap starts after the first look has failed, so that look comes at about 400 ms.
constexpr std::array afterInputWaits{120ms, 280ms};

void consoleLine(const QString& message)
{
    Log::console(lcTerminal, "Vestibrook", message);
}

}  // namespace

TuiStateCapture::TuiStateCapture(const TerminalInputServices& services) : m_services(services)
{
}

// A main-thread call, a failed capture and a blank screen all give the same empty result, so
// callers can't tell them apart.
std::optional<QString> TuiStateCapture::freshScreen(const QString& tty)
{
    if (m_services.isMainThread())
        return std::nullopt;
    auto text = m_services.captureScreen(tty);
    // Trimming serves only this test; the text goes back with its spaces and line feeds as
    // captured.
    if (!text || text->trimmed().isEmpty())
        return std::nullopt;
    return text;
}

void TuiStateCapture::publish(const QString& sessionId, const std::optional<TuiState>& state,
                              const std::optional<QDateTime>& capturedAt)
{
    m_services.publishTuiState(sessionId, state, capturedAt);
}

std::optional<TuiState> TuiStateCapture::captureAndParse(const QString& tty, const std::optional<QString>& agentName)
{
    const auto screen = freshScreen(tty);
    if (!screen)
        return std::nullopt;
    return parse(*screen, agentName);
}

std::optional<TuiState> TuiStateCapture::parse(const QString& screen, const std::optional<QString>& agentName) const
{
    return TuiScreenParser::parseInteractiveTuiScreen(screen, agentName.value_or(QStringLiteral("terminal")),
                                                      m_services.now());
}

// Looks once, without a pause. Finding nothing publishes nothing, so a state published earlier
// stays.
std::optional<TuiState> TuiStateCapture::captureTerminalTuiImmediately(const QString& sessionId, const QString& tty,
                                                                       const std::optional<QString>& agentName)
{
    auto state = captureAndParse(tty, agentName);
    if (!state)
        return std::nullopt;
    // One arg() call with all three values fills the markers in a single pass, so a title that
    // itself holds "%1" is logged as it stands.
    consoleLine(QStringLiteral("terminal tui captured immediate sid=%1 tty=%2 title=%3")
                    .arg(SessionIds::logId(sessionId), tty, state->title));
    publish(sessionId, state);
    return state;
}

std::optional<TuiState> TuiStateCapture::captureTerminalTuiAfterInput(const QString& sessionId, const QString& tty,
                                                                      const std::optional<QString>& agentName,
                                                                      bool clear)
{
    // Taken before the first pause, so a clearing carries the time the watch began and not that of
    // the last look.
    const QDateTime started = m_services.now();
    for (const auto wait : afterInputWaits) {
        m_services.pause(wait);
        if (auto state = captureAndParse(tty, agentName)) {
            consoleLine(QStringLiteral("terminal tui captured sid=%1 tty=%2 title=%3")
                            .arg(SessionIds::logId(sessionId), tty, state->title));
            publish(sessionId, state);
            return state;
        }
    }
    consoleLine(QStringLiteral("terminal tui not detected sid=%1 tty=%2 clear=%3")
                    .arg(SessionIds::logId(sessionId), tty, Log::boolText(clear)));
    // Without `clear` the caller only gets the empty result and the published state stays.
    if (clear)
        publish(sessionId, std::nullopt, started);
    return std::nullopt;
}

// Each round pauses, captures, looks for a confirmation line and only then for a state; the first
// new finding is published and ends the watch. A round with an unreadable screen, an old
// confirmation or an unchanged question is passed over.
TuiStateCapture::Refresh TuiStateCapture::refreshTuiStateAfterInput(
    const QString& sessionId, const QString& tty, const std::optional<QString>& agentName, const QString& input,
    const std::optional<TuiState>& before, const std::optional<QString>& confirmationBefore)
{
    const QDateTime started = m_services.now();
    // The signature leaves out the time stamp. Every parse sets a new `updatedAt`, so comparing
    // whole states would make an unchanged question look new.
    const std::optional<QString> beforeSignature =
        before ? std::optional(TuiStates::tuiStateSignature(*before)) : std::nullopt;
    const bool questionFlow = QuestionAnswerPlan::isQuestionFlowCommand(input);
    // An answer whose question is still on screen has not been taken yet: nothing new to show.
    const auto unchangedQuestion = [&](const TuiState& state) {
        // For input outside the question flow, or with no state from before, this is false, and
        // the first state parsed is published even if it equals the old one.
        return questionFlow && beforeSignature && *beforeSignature == TuiStates::tuiStateSignature(state);
    };
    std::optional<TuiState> last;
    for (const auto wait : refreshWaits) {
        m_services.pause(wait);
        const auto screen = freshScreen(tty);
        if (!screen)
            continue;
        const auto confirmation = TuiScreenParser::findModelEffortConfirmationLine(*screen, input);
        // The same line was on screen before the input, so it confirms an earlier change. The
        // round ends here without parsing, even if the screen also holds a state.
        if (confirmation && confirmation == confirmationBefore)
            continue;
        // A new confirmation wins over any state on the same screen: the published state is
        // cleared and the line goes back to the caller.
        if (confirmation) {
            publish(sessionId, std::nullopt, started);
            return {std::nullopt, confirmation};
        }
        auto state = parse(*screen, agentName);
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
    // After an answer to a question, finding nothing leaves the published state alone; after other
    // input it is cleared, dated to the start of the watch.
    if (!questionFlow)
        publish(sessionId, std::nullopt, started);
    return {};
}

void TuiStateCapture::publishFollowUpQuestion(const QString& sessionId, const TuiState& state)
{
    // No data means the state has no follow-up question to show, and nothing is logged or
    // published.
    const auto data = TuiOptionMatching::followUpQuestionData(state);
    if (!data)
        return;
    m_services.realtimeLog(QStringLiteral("publishing follow-up question sid=%1 title=%2 options=%3")
                               .arg(sessionId, TextUtil::firstCharacters(state.title, 40))
                               .arg(data->value(QStringLiteral("options")).toArray().size()));
    // The service takes a list of questions, so the single one is wrapped in an array.
    m_services.publishQuestion(sessionId, QJsonArray{*data});
}
