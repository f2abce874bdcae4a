/*
 * Polls a terminal's screen until Claude can take a prompt, answering its trust question on the
 * way when allowed. waitForClaudeTerminalInputReady runs passes over one WaitState; a pass
 * classifies the screen, decides whether to go on and sets the pause before the next. A successful
 * confirmation records its time, which lets a later pass accept an unclassified screen if Claude
 * is found running. Screen, keys, clock and sleep are all reached through Dependencies, so each
 * callback must be set.
 */
#include "terminal/ClaudeTerminalReadiness.h"

#include "platform/SoftAssert.h"
#include "shared/SessionIds.h"
#include "terminal/ClaudeScreens.h"
#include "terminal/TuiScreenParser.h"

using namespace std::chrono_literals;

struct ClaudeTerminalReadiness::WaitState {
    QString sessionId;
    QString tty;
    QString agentName;
    bool autoConfirmTrust = false;
    bool requireSessionMatch = false;
    int passIndex = 0;
    // Set only after a confirmation succeeded; until then claudeInputReadyAfterTrust always says
    // no.
    std::optional<SteadyTime> trustConfirmedAt{};
    std::optional<SteadyTime> lastTrustLogAt{};
    bool trustPromptSeen = false;
    // Set before the attempt and never cleared, so one wait makes at most one confirmation,
    // whether from a recognised prompt or from the fallback.
    bool autoConfirmUsed = false;
    std::chrono::milliseconds nextPause{120};

    [[nodiscard]] QString where() const { return QStringLiteral("sid=") + sessionId + QStringLiteral(" tty=") + tty; }
};

namespace {

QString devicePath(const QString& tty)
{
    // Callers may pass "pts/3" or "/dev/pts/3"; both give the same device.
    return tty.startsWith(QLatin1String("/dev/")) ? tty : QStringLiteral("/dev/") + tty;
}

QString successFields(bool delivered)
{
    return QStringLiteral(" success=") + (delivered ? QStringLiteral("true bytes=1") : QStringLiteral("false bytes=0"));
}

}  // namespace

bool ClaudeTerminalReadiness::Dependencies::isComplete() const
{
    return captureScreen && claudeRunsOnTTY && pressEnter && pressEnterVisibly && recoverFromTranscriptPager &&
           publishTuiState && pause && now && log;
}

ClaudeTerminalReadiness::ClaudeTerminalReadiness(Dependencies dependencies) : m_deps(std::move(dependencies))
{
    VB_ASSERT(m_deps.isComplete(), return);
}

std::optional<QString> ClaudeTerminalReadiness::screenText(const QString& tty) const
{
    std::optional<QString> screen = m_deps.captureScreen(tty);
    // A blank capture becomes an empty string, while nullopt means there was no capture. Callers
    // here treat both as nothing to read.
    if (screen && screen->trimmed().isEmpty())
        return QString();
    return screen;
}

double ClaudeTerminalReadiness::secondsSince(SteadyTime time) const
{
    return std::chrono::duration<double>(m_deps.now() - time).count();
}

bool ClaudeTerminalReadiness::checkClaudeTerminalReady(const QString& tty, const QString& sessionId, bool requireSessionMatch)
{
    const ProcessCheck check = m_deps.claudeRunsOnTTY(tty, sessionId, requireSessionMatch);
    if (!check.running)
        m_deps.log(QStringLiteral("[ClaudeReady] sid=") + SessionIds::logId(sessionId) + QStringLiteral(" tty=") +
                   QString(tty).remove(QStringLiteral("/dev/")) + QStringLiteral(" result=false ") + check.reason);
    return check.running;
}

bool ClaudeTerminalReadiness::waitForClaudeTerminalInputReady(const QString& sessionId, const QString& tty,
                                                              const std::optional<QString>& agentName,
                                                              bool autoConfirmTrust, bool requireSessionMatch)
{
    WaitState state{.sessionId = sessionId,
                    .tty = tty,
                    .agentName = agentName.value_or(QStringLiteral("Claude")),
                    .autoConfirmTrust = autoConfirmTrust,
                    .requireSessionMatch = requireSessionMatch};
    while (true) {
        switch (runPass(state)) {
        case PassOutcome::ready: return true;
        case PassOutcome::loggedOut: return false;
        case PassOutcome::nextPass: break;
        }
        m_deps.pause(state.nextPause);
        // passIndex starts at 0, so a maximum of 3 would run passes 0, 1 and 2. The pause comes
        // before this test, so the last pass is followed by one too.
        if (state.passIndex + 1 >= maximumPasses) {
            m_deps.log(QStringLiteral("Claude terminal never became input-ready ") + state.where());
            return false;
        }
        ++state.passIndex;
    }
}

ClaudeTerminalReadiness::PassOutcome ClaudeTerminalReadiness::runPass(WaitState& state)
{
    // Comes first because it can accept a screen that the checks below would leave unclassified.
    // It takes its own capture, and the pass takes a new one afterwards.
    if (claudeInputReadyAfterTrust(state)) {
        m_deps.publishTuiState(state.sessionId, std::nullopt);
        m_deps.log(QStringLiteral("Claude terminal assuming input-ready after trust ") + state.where());
        return PassOutcome::ready;
    }
    const std::optional<QString> screen = screenText(state.tty);
    if (!screen || screen->isEmpty())
        return onUnrecognisedScreen(state, QStringLiteral("no-screen"));
    // Tested before the other screens because a transcript can contain the very phrases they look
    // for.
    if (TuiScreenParser::isTranscriptPagerScreen(*screen)) {
        m_deps.recoverFromTranscriptPager(state.sessionId, state.tty);
        state.nextPause = 220ms;
        return PassOutcome::nextPass;
    }
    // Ends the wait at once, as further passes would not log the user in.
    if (ClaudeScreens::isClaudeLoggedOutScreen(*screen)) {
        m_deps.publishTuiState(state.sessionId, std::nullopt);
        m_deps.log(QStringLiteral("Claude terminal is logged out ") + state.where());
        return PassOutcome::loggedOut;
    }
    if (ClaudeScreens::isAnyClaudeTrustPrompt(*screen))
        return onTrustPrompt(state, *screen);
    if (ClaudeScreens::isClaudeInputReadyScreen(*screen)) {
        m_deps.publishTuiState(state.sessionId, std::nullopt);
        // A box that appeared during the wait gets a moment to finish drawing.
        if (state.passIndex > 0)
            m_deps.pause(120ms);
        return PassOutcome::ready;
    }
    return onUnrecognisedScreen(state, QStringLiteral("unclassified-screen"));
}

ClaudeTerminalReadiness::PassOutcome ClaudeTerminalReadiness::onTrustPrompt(WaitState& state, const QString& screen)
{
    // If the confirmation fails, control falls through and the prompt is left to the user.
    if (state.autoConfirmTrust && !state.autoConfirmUsed) {
        state.autoConfirmUsed = true;
        if (confirmClaudeTrustPrompt(state.sessionId, state.tty)) {
            state.trustConfirmedAt = m_deps.now();
            state.nextPause = 300ms;
            return PassOutcome::nextPass;
        }
    }
    // Limits publishing and logging to about once a second. With 350 ms pauses, a prompt reported
    // at 0 ms is reported again after three more passes, at about 1050 ms.
    const bool loggedRecently = state.trustPromptSeen && state.lastTrustLogAt && secondsSince(*state.lastTrustLogAt) < 1.0;
    if (!loggedRecently) {
        state.lastTrustLogAt = m_deps.now();
        // Nothing is published when the parser cannot make a state of the screen, but the wait
        // goes on.
        if (const auto tuiState = TuiScreenParser::parseInteractiveTuiScreen(screen, state.agentName))
            m_deps.publishTuiState(state.sessionId, tuiState);
        m_deps.log(QStringLiteral("Claude terminal trust prompt awaiting user ") + state.where());
    }
    state.trustPromptSeen = true;
    state.nextPause = 350ms;
    return PassOutcome::nextPass;
}

// A screen that never shows the trust prompt may still be waiting on it (drawn in a way the
// classifiers miss): after a while, one Enter is tried.
ClaudeTerminalReadiness::PassOutcome ClaudeTerminalReadiness::onUnrecognisedScreen(WaitState& state, const QString& reason)
{
    // Waiting for fallbackConfirmPass gives a slowly drawn screen time to become recognisable
    // before Enter is sent to it.
    if (state.autoConfirmTrust && !state.autoConfirmUsed && state.passIndex >= fallbackConfirmPass) {
        state.autoConfirmUsed = true;
        if (confirmClaudeTrustPrompt(state.sessionId, state.tty)) {
            state.trustConfirmedAt = m_deps.now();
            m_deps.log(QStringLiteral("Claude terminal trust auto-confirm fallback ") + state.where() +
                       QStringLiteral(" reason=") + reason);
            state.nextPause = 300ms;
            return PassOutcome::nextPass;
        }
    }
    state.nextPause = 120ms;
    return PassOutcome::nextPass;
}

bool ClaudeTerminalReadiness::claudeInputReadyAfterTrust(const WaitState& state)
{
    // Within 0.9 s of the confirmation the ordinary classification in runPass decides alone.
    if (!state.trustConfirmedAt || secondsSince(*state.trustConfirmedAt) < 0.9)
        return false;
    const std::optional<QString> screen = screenText(state.tty);
    if (screen && !screen->isEmpty()) {
        if (ClaudeScreens::isAnyClaudeTrustPrompt(*screen))
            return false;
        if (ClaudeScreens::isClaudeInputReadyScreen(*screen))
            return true;
        // From 0.9 to 1.8 s only a recognised input box is accepted. After that an unclassified
        // screen will do, unless it shows a login request, the pager or a question: at 1.2 s it is
        // refused, at 2.0 s it goes on to the process check.
        if (secondsSince(*state.trustConfirmedAt) < 1.8 || ClaudeScreens::isClaudeLoggedOutScreen(*screen) ||
            TuiScreenParser::isTranscriptPagerScreen(*screen) || ClaudeScreens::asksForConfirmation(*screen))
            return false;
    } else if (secondsSince(*state.trustConfirmedAt) < 1.8) {
        // A missing or blank capture gets the same 1.8 s before the process check may decide.
        return false;
    }
    // The screen gave no clear answer, so a running Claude process must, together with evidence of
    // the session when the caller requires it.
    return checkClaudeTerminalReady(state.tty, state.sessionId, state.requireSessionMatch);
}

bool ClaudeTerminalReadiness::confirmClaudeTrustPrompt(const QString& sessionId, const QString& tty)
{
    const QString where = QStringLiteral("sid=") + sessionId + QStringLiteral(" tty=") + tty;
    const bool delivered = m_deps.pressEnter(devicePath(tty));
    m_deps.log(QStringLiteral("Claude terminal trust auto-confirm ") + where + successFields(delivered));
    // A delivered key is not enough; the prompt must also be seen to go. Otherwise the visible
    // route below sends Enter again.
    if (delivered && waitForClaudeTrustPromptToClear(sessionId, tty, QStringLiteral("direct")))
        return true;
    const bool visible = m_deps.pressEnterVisibly(devicePath(tty));
    m_deps.log(QStringLiteral("Claude terminal trust visible-confirm ") + where + successFields(visible));
    return visible && waitForClaudeTrustPromptToClear(sessionId, tty, QStringLiteral("visible"));
}

bool ClaudeTerminalReadiness::waitForClaudeTrustPromptToClear(const QString& sessionId, const QString& tty,
                                                              const QString& source)
{
    const QString where = QStringLiteral("sid=") + sessionId + QStringLiteral(" tty=") + tty + QStringLiteral(" source=") + source;
    for (int attempt = 0; attempt < trustClearChecks; ++attempt) {
        // The pause comes before the capture so that Claude has time to redraw. A full round lasts
        // trustClearChecks times 150 ms plus the captures, and a confirmation can run two rounds.
        m_deps.pause(150ms);
        const std::optional<QString> screen = screenText(tty);
        // A missing or blank capture says nothing about the prompt, so it does not count as
        // cleared.
        if (screen && !screen->isEmpty() && !ClaudeScreens::isAnyClaudeTrustPrompt(*screen)) {
            m_deps.log(QStringLiteral("Claude terminal trust advanced ") + where + QStringLiteral(" attempt=") +
                       QString::number(attempt));
            return true;
        }
    }
    m_deps.log(QStringLiteral("Claude terminal trust still visible ") + where);
    return false;
}
