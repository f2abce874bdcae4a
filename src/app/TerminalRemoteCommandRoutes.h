#pragma once

#include "backend/RemoteCommandRoutes.h"

#include <memory>

class TerminalInputDriver;

/// The remote-command routes this build has: typing into the session's terminal through the
/// terminal input driver. The others answer "not available" until their subsystems land.
class TerminalRemoteCommandRoutes : public RemoteCommandRoutes {
public:
    explicit TerminalRemoteCommandRoutes(std::shared_ptr<TerminalInputDriver> driver);

    [[nodiscard]] bool injectPrompt(const QString& sessionId, const RemoteSessionTerminal& terminal,
                                    const QString& text, bool hasAttachments) override;
    [[nodiscard]] bool isPromptBufferDirty(const QString& sessionId) override;
    [[nodiscard]] bool sendInterrupt(const QString& sessionId, const RemoteSessionTerminal& terminal) override;
    [[nodiscard]] RemotePromptScreen readScreenAfterPrompt(const QString& sessionId,
                                                           const RemoteSessionTerminal& terminal, const QString& prompt,
                                                           const std::optional<QString>& agentType) override;

private:
    std::shared_ptr<TerminalInputDriver> m_driver;
};
