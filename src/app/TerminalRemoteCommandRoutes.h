#pragma once

#include "backend/RemoteCommandRoutes.h"
#include "terminal/SessionTerminalResolver.h"

#include <memory>

class ClaudeTerminalSessions;
class TerminalInputDriver;
class TerminalLauncher;

/// The remote-command routes this build has: finding the session's terminal, typing into it
/// through the terminal input driver, the editor terminal bridge, and opening Claude in a new
/// terminal. The others answer "not available" until their subsystems land.
class TerminalRemoteCommandRoutes : public RemoteCommandRoutes {
public:
    /// `recordedTTY` answers the session model's own record of a session's terminal (none: no
    /// record); `launcher` opens new terminals (none: the system's).
    explicit TerminalRemoteCommandRoutes(std::shared_ptr<TerminalInputDriver> driver,
                                         SessionTerminalResolver::SessionQuery recordedTTY = {},
                                         std::shared_ptr<TerminalLauncher> launcher = nullptr);
    ~TerminalRemoteCommandRoutes() override;

    [[nodiscard]] std::optional<QString> resolveSessionContext(const QString& sessionId,
                                                               const std::optional<QString>& projectPath,
                                                               const std::optional<QString>& agentType) override;
    [[nodiscard]] std::optional<RemoteSessionTerminal> resolveSessionTTY(
        const QString& sessionId, const std::optional<QString>& workingDirectory,
        const std::optional<QString>& agentType) override;
    [[nodiscard]] std::optional<IDETerminalBridgeDelivery> sendPromptViaIDETerminalBridge(
        const std::optional<QString>& tty, const std::optional<QString>& workingDirectory,
        const std::optional<QString>& agentType, const QString& text) override;

    [[nodiscard]] bool injectPrompt(const QString& sessionId, const RemoteSessionTerminal& terminal,
                                    const QString& text, bool hasAttachments) override;
    [[nodiscard]] bool isPromptBufferDirty(const QString& sessionId) override;
    [[nodiscard]] bool sendInterrupt(const QString& sessionId, const RemoteSessionTerminal& terminal) override;
    [[nodiscard]] RemotePromptScreen readScreenAfterPrompt(const QString& sessionId,
                                                           const RemoteSessionTerminal& terminal, const QString& prompt,
                                                           const std::optional<QString>& agentType) override;

    [[nodiscard]] RemoteRouteOutcome resumeClaudeSessionInTerminal(const QString& sessionId, const QString& text,
                                                                   const std::optional<QString>& model,
                                                                   const std::optional<QString>& workingDirectory,
                                                                   const std::optional<QString>& tty) override;
    [[nodiscard]] RemoteRouteOutcome launchClaudeSessionInTerminal(const QString& sessionId, const QString& text,
                                                                   const std::optional<QString>& model,
                                                                   const std::optional<QString>& projectPath) override;

private:
    [[nodiscard]] std::shared_ptr<ClaudeTerminalSessions> makeClaudeSessions(std::shared_ptr<TerminalLauncher> launcher);

    std::shared_ptr<TerminalInputDriver> m_driver;
    std::shared_ptr<ClaudeTerminalSessions> m_claude;
    SessionTerminalResolver m_resolver;
};
