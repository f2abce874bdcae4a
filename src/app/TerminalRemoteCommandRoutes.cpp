#include "app/TerminalRemoteCommandRoutes.h"

#include "app/ClaudeTerminalSessions.h"
#include "platform/Log.h"
#include "platform/ProcessTable.h"
#include "terminal/AgentTerminals.h"
#include "terminal/IDETerminalBridgeClient.h"
#include "terminal/TerminalInputDriver.h"
#include "terminal/TuiScreenParser.h"

namespace {

TerminalInputTarget targetOf(const QString& sessionId, const RemoteSessionTerminal& terminal)
{
    return {sessionId, terminal.tty, terminal.agentProcessGroup};
}

SessionTerminalResolver::Dependencies resolverDependencies(SessionTerminalResolver::SessionQuery recordedTTY,
                                                           const std::shared_ptr<ClaudeTerminalSessions>& claude)
{
    auto deps = SessionTerminalResolver::Dependencies::system();
    if (recordedTTY)
        deps.recordedTTY = std::move(recordedTTY);
    deps.openedClaudeTerminal = [claude](const QString& sessionId) { return claude->openedTerminal(sessionId); };
    deps.log = [](const QString& line) { Log::realtime(line); };
    return deps;
}

}  // namespace

TerminalRemoteCommandRoutes::TerminalRemoteCommandRoutes(std::shared_ptr<TerminalInputDriver> driver,
                                                         SessionTerminalResolver::SessionQuery recordedTTY,
                                                         std::shared_ptr<TerminalLauncher> launcher)
    : m_driver(std::move(driver)),
      m_claude(makeClaudeSessions(std::move(launcher))),
      m_resolver(resolverDependencies(std::move(recordedTTY), m_claude))
{
}

TerminalRemoteCommandRoutes::~TerminalRemoteCommandRoutes() = default;

std::optional<QString> TerminalRemoteCommandRoutes::resolveSessionContext(const QString& sessionId,
                                                                          const std::optional<QString>& projectPath,
                                                                          const std::optional<QString>& agentType)
{
    return m_resolver.resolveSessionContext(sessionId, projectPath, agentType);
}

// The agent's process group goes with the tty, so the input driver types only while the agent
// still holds the terminal's foreground.
std::optional<RemoteSessionTerminal> TerminalRemoteCommandRoutes::resolveSessionTTY(
    const QString& sessionId, const std::optional<QString>& workingDirectory, const std::optional<QString>& agentType)
{
    const auto tty = m_resolver.resolveSessionTTY(sessionId, workingDirectory, agentType);
    if (!tty)
        return std::nullopt;
    const QSet<QString> agents = AgentTerminals::agentProcessNames(agentType);
    for (const ProcessInfo& process : ProcessTable::system()->snapshot()->onTerminal(*tty))
        if (agents.contains(process.executableName().toLower()) || agents.contains(process.name.toLower()))
            return RemoteSessionTerminal{*tty, process.processGroup};
    return RemoteSessionTerminal{*tty, std::nullopt};
}

std::optional<IDETerminalBridgeDelivery> TerminalRemoteCommandRoutes::sendPromptViaIDETerminalBridge(
    const std::optional<QString>& tty, const std::optional<QString>& workingDirectory,
    const std::optional<QString>& agentType, const QString& text)
{
    return ::sendPromptViaIDETerminalBridge({tty, workingDirectory, agentType}, text,
                                            [](const QString& line) { Log::realtime(line); });
}

bool TerminalRemoteCommandRoutes::injectPrompt(const QString& sessionId, const RemoteSessionTerminal& terminal,
                                               const QString& text, bool hasAttachments)
{
    return m_driver->injectTerminalPrompt(targetOf(sessionId, terminal), text, hasAttachments);
}

bool TerminalRemoteCommandRoutes::isPromptBufferDirty(const QString& sessionId)
{
    return m_driver->isPromptBufferDirty(sessionId);
}

bool TerminalRemoteCommandRoutes::sendInterrupt(const QString& sessionId, const RemoteSessionTerminal& terminal)
{
    const TerminalInputTarget target = targetOf(sessionId, terminal);
    if (!m_driver->agentOwnsTerminal(target)) {
        m_driver->realtimeLog(QStringLiteral("refusing interrupt: the agent no longer owns the terminal sid=") + sessionId);
        return false;
    }
    return m_driver->injectTerminalTextWithFallbacks(QStringLiteral("\x1b"), target);
}

RemotePromptScreen TerminalRemoteCommandRoutes::readScreenAfterPrompt(const QString& sessionId,
                                                                      const RemoteSessionTerminal& terminal,
                                                                      const QString& prompt,
                                                                      const std::optional<QString>& agentType)
{
    // A slash command may open a menu or picker; anything else may print a model confirmation.
    if (prompt.trimmed().startsWith(u'/')) {
        if (const auto state = m_driver->captureTerminalTuiAfterInput(sessionId, terminal.tty, agentType, false))
            return {state->toJson(), std::nullopt};
    }
    const std::optional<QString> screen = m_driver->freshScreen(terminal.tty);
    if (!screen)
        return {};
    return {std::nullopt, TuiScreenParser::findModelEffortConfirmationLine(*screen, prompt)};
}
