// Question answers: the diagnostics before typing, the route the keys take, and the check
// that the agent took them.
#include "terminal/QuestionAnswerInput.h"

#include "terminal/KeyboardInput.h"
#include "terminal/QuestionAnswerPlan.h"
#include "terminal/SupersetPanes.h"
#include "terminal/TerminalInputInjector.h"
#include "terminal/TerminalInputServices.h"
#include "terminal/TerminalTyping.h"
#include "terminal/TtyOwnership.h"
#include "terminal/TuiOptionMatching.h"
#include "terminal/TuiScreenParser.h"
#include "terminal/TuiStateCapture.h"

#include "platform/Log.h"
#include "platform/TextUtil.h"
#include "shared/SessionIds.h"

#include <array>

using namespace std::chrono_literals;

namespace {

// Waits between looks at the screen, growing so that a quick agent is noticed early and a slow one
// still gets its time. The looks come 120, 300, 560, 940, 1500, 2320 and 3420 ms after the start,
// not counting the time the reads take.
constexpr std::array verifyWaits{120ms, 180ms, 260ms, 380ms, 560ms, 820ms, 1100ms};
constexpr int diagnosticBytes = 64;
constexpr int screenTailLines = 30;
constexpr int screenTailCharacters = 2400;

// A missing state and a state without options read the same in the log.
QString optionSummary(const std::optional<TuiState>& state)
{
    if (!state || state->options.isEmpty())
        return QStringLiteral("no-options");
    QStringList parts;
    for (int i = 0; i < state->options.size(); ++i)
        parts << TuiOptionMatching::tuiOptionDiagnostic(i, state->options.at(i));
    return parts.join(QStringLiteral(" | "));
}

QString stateSummary(const std::optional<TuiState>& state)
{
    // The texts go into one arg call, so a percent sign followed by a digit in an option label
    // cannot be taken for a placeholder.
    return QStringLiteral("kind=%1 free=%2 opts={%3}")
        .arg(state && !state->kind.isEmpty() ? state->kind : QStringLiteral("nil"),
             Log::boolText(state && state->allowsFreeText), optionSummary(state));
}

QString screenTail(const QString& screen)
{
    QStringList lines;
    for (const QString& line : screen.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")))) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            lines << trimmed;
    }
    // With 45 lines left after the blank ones are dropped, the tail starts at index 15; with fewer
    // than 30, max keeps the start at 0. The character limit applies after the join and counts the
    // separators too.
    return TextUtil::firstCharacters(lines.mid(std::max<qsizetype>(0, lines.size() - screenTailLines))
                                         .join(QStringLiteral(" | ")),
                                     screenTailCharacters);
}

QString indexText(const std::optional<int>& index)
{
    return index ? QString::number(*index) : QStringLiteral("nil");
}

}  // namespace

QuestionAnswerInput::QuestionAnswerInput(TerminalInputInjector& injector, TerminalTyping& typing,
                                         TuiStateCapture& screen, const TerminalInputServices& services)
    : m_injector(injector), m_typing(typing), m_screen(screen), m_services(services)
{
}

// Logs two views of the same question before any key is sent: the state the caller holds and a new
// parse of the screen. A difference between them shows that the caller's state was out of date. It
// sends no keys and returns nothing, so the answer does not depend on it.
void QuestionAnswerInput::questionInjectDiagnostics(const QString& label, const TerminalInputTarget& target,
                                                    const QString& rawCommand, const QString& keystrokes,
                                                    const std::optional<TuiState>& state)
{
    const QString head = QStringLiteral("[Qdiag] %1 sid=%2 ").arg(label, SessionIds::logId(target.sessionId));
    // Only the second literal is a format; `head` is joined on afterwards, so its contents are not
    // searched for placeholders.
    m_services.realtimeLog(head + QStringLiteral("tty=%1 superset=%2 raw=%3 bytes=[%4] %5")
                                      .arg(target.tty,
                                           Log::boolText(m_injector.ownership().isSupersetTTY(target.tty)),
                                           rawCommand, QuestionAnswerPlan::hexDump(keystrokes, diagnosticBytes),
                                           stateSummary(state)));
    const auto screen = m_screen.freshScreen(target.tty);
    if (!screen) {
        m_services.realtimeLog(head + QStringLiteral("screen-tail=<unavailable>"));
        return;
    }
    // What the terminal shows may hold anything the user worked on: kept out unless debugging.
    if (m_services.debugMode())
        m_services.realtimeLog(head + QStringLiteral("screen-tail=") + screenTail(*screen));
    // The agent type of the caller's state guides the parse. An empty type is passed as none, not
    // as an empty name.
    const auto fresh =
        m_screen.parse(*screen, state && !state->agentType.isEmpty() ? std::optional(state->agentType) : std::nullopt);
    // A parse that finds a state but no options is logged as no state, since an answer needs
    // options to choose from.
    m_services.realtimeLog(head + (fresh && !fresh->options.isEmpty() ? QStringLiteral("FRESH-parse ") + stateSummary(fresh)
                                                                      : QStringLiteral("FRESH-parse=<no-state>")));
}

TerminalInjectionResult QuestionAnswerInput::injectQuestionAnswer(const QString& keystrokes,
                                                                  const TerminalInputTarget& target)
{
    // Leaves before the ownership check and without a log line, with the same default result that
    // a refusal gives.
    if (keystrokes.isEmpty())
        return {};
    TerminalInjectionResult result;
    QString path;
    if (!m_typing.agentOwnsTerminal(target)) {
        // Whatever runs in the agent's place (a shell after it quit) must not get the keys.
        path = QStringLiteral("refused-foreground-group");
    } else if (m_injector.ownership().isSupersetTTY(target.tty)) {
        // The targeted socket names the tty and is tried first. The focused route is only the
        // second choice, as it depends on which pane has the focus.
        result = m_injector.superset().injectTargetedTuiInput(keystrokes, target.tty);
        path = QStringLiteral("superset-targeted-socket");
        if (!result.success) {
            // Kept because `result` is overwritten by the second attempt. If both fail, the byte
            // count and error code of the targeted attempt are reported, and only the path name
            // tells that a second one was made.
            const TerminalInjectionResult targeted = result;
            result = m_injector.superset().injectFocusedTuiInput(keystrokes, target.tty);
            path = QStringLiteral("superset-focused-cgevent-fallback");
            if (!result.success) {
                result = {false, targeted.bytesInjected, targeted.errnoCode};
                path = QStringLiteral("superset-both-failed");
            }
        }
    } else {
        // Key events to the owner come first. They fail without the Accessibility permission or a
        // known owner, and the keys then go through the general delivery chain.
        result = m_injector.keyboard().injectTargeted(target.tty, keystrokes);
        path = QStringLiteral("non-superset-cgevent-postToPid");
        if (!result.success) {
            result = m_typing.deliver(keystrokes, target, TerminalTyping::ChainUse::splitWrite);
            path = QStringLiteral("non-superset-detailed-fallback");
        }
    }
    // Written for each route, the refusal included, so the log tells a refused answer from one
    // that failed on its way.
    m_services.realtimeLog(QStringLiteral("[Qdiag] inject-path tty=%1 path=%2 success=%3 bytes=%4 outBytes=[%5]")
                               .arg(target.tty, path, Log::boolText(result.success))
                               .arg(result.bytesInjected)
                               .arg(QuestionAnswerPlan::hexDump(keystrokes, diagnosticBytes)));
    return result;
}

// Watches the screen after the keys were sent until it shows something other than the question
// asked. A screen without a question, or with a different one, counts as submitted; the same
// question through all the waits counts as not submitted. If the baseline is question A and the
// screen still shows A at 120 ms but B at 300 ms, the result is success with B as the next
// question, and the other five waits are skipped.
QuestionAnswerInput::SubmissionCheck QuestionAnswerInput::verifyQuestionSubmission(
    const TerminalInputTarget& target, const std::optional<QString>& agentName, const QString& rawCommand,
    const std::optional<TuiState>& baseline)
{
    const QString sid = SessionIds::logId(target.sessionId);
    // Taken once before the loop, so each look is compared with the question as it stood before
    // the answer. The focused index below goes only into the log.
    const std::optional<QString> baselineSignature =
        baseline ? std::optional(TuiStates::tuiStateSignature(*baseline)) : std::nullopt;
    const QString baselineFocus = indexText(TuiOptionMatching::focusedTuiOptionIndex(baseline));
    m_services.realtimeLog(QStringLiteral("[Qdiag] verify-enter sid=%1 raw=%2 baselineFocusedIdx=%3 baselineSig?=%4")
                               .arg(sid, rawCommand, baselineFocus,
                                    Log::boolText(baselineSignature.has_value())));
    std::optional<TuiState> last;
    std::chrono::milliseconds elapsed{0};
    for (const auto wait : verifyWaits) {
        m_services.pause(wait);
        // Adds up the waits alone, so the logged time is somewhat shorter than the real one.
        elapsed += wait;
        const QString tick = QStringLiteral("sid=%1 elapsedMs=%2").arg(sid).arg(elapsed.count());
        const auto screen = m_screen.freshScreen(target.tty);
        // An unreadable screen proves nothing either way; it uses up one look and the loop goes
        // on.
        if (!screen) {
            m_services.realtimeLog(QStringLiteral("[Qdiag] verify-tick ") + tick + QStringLiteral(" screen=empty"));
            continue;
        }
        // Has to come before the parse: a transcript pager covers the question, and a screen that
        // yields no state would be taken as submitted below. Whether leaving the pager worked
        // shows at the next look.
        if (TuiScreenParser::isTranscriptPagerScreen(*screen)) {
            m_services.realtimeLog(QStringLiteral("[Qdiag] verify-tick ") + tick + QStringLiteral(" screen=pager"));
            (void)m_typing.recoverFromTranscriptPager(target);
            continue;
        }
        const auto state = m_screen.parse(*screen, agentName);
        // The screen could be read but holds no state the parser knows, so the question is gone.
        // Publishing none clears the state for this session.
        if (!state) {
            m_services.realtimeLog(QStringLiteral("[Qdiag] verify-EXIT ") + tick + QStringLiteral(" outcome=submitted-noparse"));
            m_screen.publish(target.sessionId, std::nullopt);
            return {true, {}, std::nullopt};
        }
        const QString kind = state->kind.isEmpty() ? QStringLiteral("?") : state->kind;
        // The agent has moved on to a state that is no question. It is published, but not returned
        // as a next question.
        if (!TuiStates::isAskUserQuestionCommand(state)) {
            m_services.realtimeLog(QStringLiteral("[Qdiag] verify-EXIT ") + tick +
                                   QStringLiteral(" outcome=submitted-progressed kind=") + kind);
            m_screen.publish(target.sessionId, state);
            return {true, {}, std::nullopt};
        }
        // Without a baseline there is nothing to equal, so a question found at the first readable
        // look counts as the next one.
        const bool same = baselineSignature && *baselineSignature == TuiStates::tuiStateSignature(*state);
        m_services.realtimeLog(QStringLiteral("[Qdiag] verify-tick %1 stillQ=true sameSig=%2 focusedIdx=%3 baselineFocusedIdx=%4")
                                   .arg(tick, Log::boolText(same),
                                        indexText(TuiOptionMatching::focusedTuiOptionIndex(state)), baselineFocus));
        if (!same) {
            m_services.realtimeLog(QStringLiteral("[Qdiag] verify-EXIT ") + tick + QStringLiteral(" outcome=next-question kind=") +
                                   kind);
            m_screen.publish(target.sessionId, state);
            return {true, {}, state};
        }
        // Reached only while the same question is still showing.
        last = state;
    }
    m_services.realtimeLog(
            QStringLiteral("[Qdiag] verify-EXIT sid=%1 elapsedMs=%2 outcome=no-change-timeout (question still same after %3 ticks)")
                .arg(sid)
                .arg(elapsed.count())
                .arg(verifyWaits.size()));
    // Stays empty when each look met an unreadable screen or the pager; nothing is published then,
    // and the earlier state stands.
    if (last)
        m_screen.publish(target.sessionId, last);
    // Keys were sent but no effect was seen, so the prompt of this session can no longer be
    // assumed empty.
    m_typing.markPromptBufferDirty(target.sessionId);
    return {false, notSubmittedMessage, std::nullopt};
}
