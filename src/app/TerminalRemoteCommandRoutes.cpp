#include "app/TerminalRemoteCommandRoutes.h"

#include "terminal/TerminalInputDriver.h"
#include "terminal/TuiScreenParser.h"

namespace {

TerminalInputTarget targetOf(const QString& sessionId, const RemoteSessionTerminal& terminal)
{
    return {sessionId, terminal.tty, terminal.agentProcessGroup};
}

}  // namespace

TerminalRemoteCommandRoutes::TerminalRemoteCommandRoutes(std::shared_ptr<TerminalInputDriver> driver)
    : m_driver(std::move(driver))
{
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
