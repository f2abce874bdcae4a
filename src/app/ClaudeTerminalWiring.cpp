/*
 * Builds a ClaudeTerminalSessions by filling its dependency struct with closures over the real
 * driver, resolver, launcher, process table and pasteboard. A launch is given the launcher and, as
 * a fallback, the terminal host; a readiness object then watches and presses keys on a tty through
 * the same driver that later injects the prompt. Closures share ownership of the driver, the
 * discovery and the process table, but hold the resolver and the injector's panes by reference, so
 * those two must stay alive as long as the result. Nothing is launched or typed while wiring.
 */
#include "app/ClaudeTerminalWiring.h"

#include "agents/AgentBinaryLocator.h"
#include "app/ClaudeTerminalSessions.h"
#include "platform/Log.h"
#include "platform/Pasteboard.h"
#include "platform/ProcessTable.h"
#include "terminal/AgentTerminals.h"
#include "terminal/ClaudeProcessCheck.h"
#include "terminal/ClaudeTerminalReadiness.h"
#include "terminal/SessionFiles.h"
#include "terminal/SessionTTYDiscovery.h"
#include "terminal/SessionTerminalResolver.h"
#include "terminal/SupersetPanes.h"
#include "terminal/TerminalInputDriver.h"
#include "terminal/TerminalInputInjector.h"
#include "terminal/TerminalTyping.h"
#include "terminal/TuiStateCapture.h"
#include "transcripts/RecentConversations.h"

#include <thread>

namespace {

// Bounds how far back the conversation read below looks, so a session opened longer ago than ten
// minutes is not among its results.
constexpr int launchedSessionLookBackMinutes = 10;

void realtimeLog(const QString& line)
{
    Log::realtime(line);
}

void sleepFor(std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for(duration);
}

// Answers with the verdict and its diagnostics, both worked out from one listing, so that the
// logged explanation describes the same processes the verdict was based on.
ClaudeTerminalReadiness::ProcessCheck claudeOnTTY(const QString& tty, const QString& sessionId, bool requireSessionMatch)
{
    const QString listing = ClaudeProcessCheck::processListing(*ProcessTable::system()->snapshot(std::chrono::milliseconds(0)));
    // The check takes the bare name: "/dev/ttys003" becomes "ttys003", and a name without the
    // prefix stays as it is. The copy is needed because remove() edits the string in place.
    const QString ttyName = QString(tty).remove(QStringLiteral("/dev/"));
    return {ClaudeProcessCheck::isClaudeRunningOnTTY(listing, ttyName, sessionId, requireSessionMatch),
            ClaudeProcessCheck::claudeTTYDiagnostics(listing, ttyName, sessionId)};
}

// The terminal host takes the launch when no terminal could be opened; its tty may stay unknown.
std::optional<std::optional<QString>> launchInTerminalHost(SupersetPanes& superset, const QString& commandLine,
                                                           const QString& directory)
{
    // An empty result here means that the host started nothing, which is passed on as an empty
    // outer optional.
    const auto started = superset.launch(commandLine, directory, {}, 120, 36);
    if (!started)
        return std::nullopt;
    // The outer optional says whether the launch happened, the inner one whether its tty is known.
    // A started pane with an empty tty gives a filled outer and an empty inner optional, so
    // callers must not read a missing tty as a failed launch.
    return std::make_optional(started->tty.isEmpty() ? std::nullopt : std::optional(started->tty));
}

// Each closure that touches the terminal holds its own share of the driver, which therefore lives
// at least as long as the readiness object.
std::shared_ptr<ClaudeTerminalReadiness> makeReadiness(const std::shared_ptr<TerminalInputDriver>& driver)
{
    const auto target = [](const QString& sessionId, const QString& tty) {
        return TerminalInputTarget{sessionId, tty, std::nullopt};
    };
    ClaudeTerminalReadiness::Dependencies deps;
    deps.captureScreen = [driver](const QString& tty) { return driver->screen().freshScreen(tty); };
    deps.claudeRunsOnTTY = claudeOnTTY;
    // A carriage return is what a terminal sends for Enter. The callback is given only a tty, so
    // the target carries an empty session id and the tty alone has to identify the terminal.
    deps.pressEnter = [driver, target](const QString& tty) {
        return driver->typing().injectTerminalTextWithFallbacks(QStringLiteral("\r"), target(QString(), tty));
    };
    // Same key and target as above, but by the visible way of typing only, without the chain of
    // fallbacks.
    deps.pressEnterVisibly = [driver, target](const QString& tty) {
        return driver->typing().injectTerminalTextVisibly(QStringLiteral("\r"), target(QString(), tty));
    };
    // Here the session id is known and goes into the target. The outcome is dropped, so the
    // readiness object learns of a recovery only by looking at the screen again.
    deps.recoverFromTranscriptPager = [driver, target](const QString& sessionId, const QString& tty) {
        (void)driver->typing().recoverFromTranscriptPager(target(sessionId, tty));
    };
    deps.publishTuiState = [driver](const QString& sessionId, const std::optional<TuiState>& state) {
        driver->screen().publish(sessionId, state);
    };
    deps.pause = sleepFor;
    // A monotonic clock, so that waits measured with it are not stretched or cut short when the
    // system time is changed.
    deps.now = [] { return std::chrono::steady_clock::now(); };
    deps.log = realtimeLog;
    return std::make_shared<ClaudeTerminalReadiness>(std::move(deps));
}

}  // namespace

// The driver is shared and the launcher is moved in, while the injector and the resolver are only
// referred to. The resolver is not called here, just captured for later.
std::shared_ptr<ClaudeTerminalSessions> makeClaudeTerminalSessions(TerminalInputInjector& injector,
                                                                   std::shared_ptr<TerminalInputDriver> driver,
                                                                   SessionTerminalResolver& resolver,
                                                                   std::shared_ptr<TerminalLauncher> launcher)
{
    ClaudeTerminalLaunch::Services launch = ClaudeTerminalLaunch::Services::system();
    launch.launcher = std::move(launcher);
    // Captures a reference to the injector's own panes, not a copy, so the injector must outlive
    // each copy of this launch service.
    launch.hostFallback = [&superset = injector.superset()](const QString& commandLine, const QString& directory) {
        return launchInTerminalHost(superset, commandLine, directory);
    };
    // Held by shared pointer because the closure that uses it outlives this function.
    auto discovery = std::make_shared<SessionTTYDiscovery>(SessionTTYDiscovery::Dependencies::system());

    ClaudeTerminalSessions::Dependencies deps;
    deps.findClaudeBinary = [](const std::optional<QString>& tty) { return AgentBinaryLocator::findClaudeBinary(tty); };
    deps.copyToPasteboard = [](const QString& text) { (void)Pasteboard::system()->setText(text); };
    deps.resolveSessionContext = [&resolver](const QString& sessionId, const std::optional<QString>& projectPath) {
        return resolver.resolveSessionContext(sessionId, projectPath, QStringLiteral("Claude"));
    };
    deps.resolveClaudeSessionId = [](const QString& sessionId) {
        return SessionFiles::resolveClaudeSessionId(sessionId, realtimeLog);
    };
    deps.claudeAgentRecord = [discovery](const QString& sessionId) { return discovery->claudeAgentRecord(sessionId); };
    // The services are copied into the closure, since the local struct is gone once this function
    // returns. They must be complete by this point: a later change to the local would not reach
    // the copy.
    deps.openClaudeInTerminal = [launch](const ClaudeTerminalLaunch::Options& options) {
        return ClaudeTerminalLaunch::openClaudeInTerminal(options, launch);
    };
    deps.resolveSessionTTY = [&resolver](const QString& sessionId, const std::optional<QString>& workingDirectory) {
        return resolver.resolveSessionTTY(sessionId, workingDirectory, QStringLiteral("Claude"));
    };
    // Built on the same driver as the screen capture and the prompt injection below, so all three
    // work on the same terminals.
    deps.readiness = makeReadiness(driver);
    deps.captureScreen = [driver](const QString& tty) { return driver->screen().freshScreen(tty); };
    deps.injectPrompt = [driver](const QString& sessionId, const QString& tty, const QString& prompt) {
        return driver->typing().injectTerminalPrompt({sessionId, tty, std::nullopt}, prompt, false);
    };
    deps.ttyRunsClaude = [processes = ProcessTable::system()](const QString& tty) {
        return AgentTerminals::ttyRunsClaude(*processes, tty);
    };
    // One matching agent terminal is enough for a yes; which one it is does not matter here.
    deps.claudeWorksInFolder = [processes = ProcessTable::system()](const QString& folder) {
        return !AgentTerminals::agentTerminalsInProject(*processes, folder, QStringLiteral("Claude")).isEmpty();
    };
    deps.recentConversations = [] {
        return ConversationReader::readRecentConversations(launchedSessionLookBackMinutes, std::nullopt, 200);
    };
    deps.pause = sleepFor;
    // Wall-clock time, unlike the steady clock of the readiness object, so it can be compared with
    // dates but may jump when the system time changes.
    deps.now = [] { return QDateTime::currentDateTime(); };
    deps.log = realtimeLog;
    return std::make_shared<ClaudeTerminalSessions>(std::move(deps));
}
