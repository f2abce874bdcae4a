#pragma once

#include "backend/RemoteCommandRoutes.h"
#include "terminal/SessionTerminalResolver.h"

#include <memory>

class TerminalInputDriver;

/// The remote-command routes this build has: finding the session's terminal, typing into it
/// through the terminal input driver, and the editor terminal bridge. The others answer "not
/// available" until their subsystems land.
class TerminalRemoteCommandRoutes : public RemoteCommandRoutes {
public:
    /// `recordedTTY` answers the session model's own record of a session's terminal (none: no record).
    explicit TerminalRemoteCommandRoutes(std::shared_ptr<TerminalInputDriver> driver,
                                         SessionTerminalResolver::SessionQuery recordedTTY = {});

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

    [[nodiscard]] bool sendPromptViaCodexDesktopIPC(const QString& sessionId, const QString& threadId, bool busy,
                                                    const QString& prompt, const QStringList& attachmentUrls,
                                                    const std::optional<QString>& model,
                                                    const std::optional<QString>& effort) override;

private:
    std::shared_ptr<TerminalInputDriver> m_driver;
    SessionTerminalResolver m_resolver;
};
