#include "backend/RemoteCommandRoutes.h"

#include "backend/BackendMirror.h"

#include <QElapsedTimer>

RemoteCommandRoutes::~RemoteCommandRoutes() = default;

void RemoteCommandRoutes::notAvailable(const char* route, const QString& sessionId)
{
    BackendMirror::realtimeLog(QLatin1String(route) + QStringLiteral(" not available sid=") + sessionId);
}

std::optional<QString> RemoteCommandRoutes::resolveSessionContext(const QString& /*sessionId*/,
                                                                  const std::optional<QString>& projectPath,
                                                                  const std::optional<QString>& /*agentType*/)
{
    return projectPath;
}

TerminalCommandResult RemoteCommandRoutes::terminalNotAvailable(const char* route, const QString& sessionId)
{
    notAvailable(route, sessionId);
    return TerminalCommandResult::failure(QStringLiteral("Terminal input failed"));
}

std::optional<RemoteSessionTerminal> RemoteCommandRoutes::resolveSessionTTY(const QString& sessionId,
                                                                           const std::optional<QString>&,
                                                                           const std::optional<QString>&)
{
    notAvailable("resolveSessionTTY", sessionId);
    return std::nullopt;
}

RemoteSessionTerminal RemoteCommandRoutes::terminalForTTY(const QString& tty, const std::optional<QString>&)
{
    return {tty, std::nullopt};
}

bool RemoteCommandRoutes::isCodexVSCodeNativeSession(const QString&, const std::optional<QString>&)
{
    return false;
}

bool RemoteCommandRoutes::isClaudeNativeSession(const QString&, const std::optional<QString>&)
{
    return false;
}

bool RemoteCommandRoutes::injectPrompt(const QString& sessionId, const RemoteSessionTerminal&, const QString&, bool)
{
    notAvailable("injectPrompt", sessionId);
    return false;
}

bool RemoteCommandRoutes::isPromptBufferDirty(const QString&)
{
    return false;
}

bool RemoteCommandRoutes::sendInterrupt(const QString& sessionId, const RemoteSessionTerminal&)
{
    notAvailable("sendInterrupt", sessionId);
    return false;
}

RemotePromptScreen RemoteCommandRoutes::readScreenAfterPrompt(const QString&, const RemoteSessionTerminal&,
                                                              const QString&, const std::optional<QString>&)
{
    return {};
}

TerminalCommandResult RemoteCommandRoutes::runTerminalInput(const QString& sessionId, const RemoteSessionTerminal&,
                                                            const std::optional<QString>&, const QString&,
                                                            const std::function<std::optional<TuiState>()>&,
                                                            const QElapsedTimer&)
{
    return terminalNotAvailable("runTerminalInput", sessionId);
}

LocalTerminalInputResult RemoteCommandRoutes::runLocalTerminalInput(const QString& sessionId,
                                                                    const RemoteSessionTerminal&,
                                                                    const std::optional<QString>&, const QString&,
                                                                    const std::function<std::optional<TuiState>()>&)
{
    notAvailable("runLocalTerminalInput", sessionId);
    return {.stage = LocalTerminalInputResult::Stage::delivery};
}

std::optional<QString> RemoteCommandRoutes::captureVisibleScreen(const QString&)
{
    return std::nullopt;
}

void RemoteCommandRoutes::publishFollowUpQuestion(const QString& sessionId, const TuiState&)
{
    notAvailable("publishFollowUpQuestion", sessionId);
}

TerminalCommandResult RemoteCommandRoutes::applyModelViaSlashCommand(const QString& sessionId,
                                                                     const RemoteSessionTerminal&,
                                                                     const std::optional<QString>&,
                                                                     const AgentModelSelectionPayload&)
{
    return terminalNotAvailable("applyModelViaSlashCommand", sessionId);
}

TerminalCommandResult RemoteCommandRoutes::applyModelViaPicker(const QString& sessionId, const RemoteSessionTerminal&,
                                                               const std::optional<QString>&,
                                                               const AgentModelSelectionPayload&)
{
    return terminalNotAvailable("applyModelViaPicker", sessionId);
}

TerminalCommandResult RemoteCommandRoutes::applyCommandSelection(const QString& sessionId, const RemoteSessionTerminal&,
                                                                 const std::optional<QString>&, const QString&,
                                                                 const QString&)
{
    return terminalNotAvailable("applyCommandSelection", sessionId);
}

QString RemoteCommandRoutes::resolvePromptAttachments(const QString& prompt, const QStringList& attachmentUrls)
{
    if (!attachmentUrls.isEmpty())
        notAvailable("resolvePromptAttachments", QString());
    return prompt;
}

std::optional<IDETerminalBridgeDelivery> RemoteCommandRoutes::sendPromptViaIDETerminalBridge(
    const std::optional<QString>& tty, const std::optional<QString>&, const std::optional<QString>&, const QString&)
{
    notAvailable("sendPromptViaIDETerminalBridge", tty.value_or(QStringLiteral("nil")));
    return std::nullopt;
}

std::optional<IDETerminalBridgeDelivery> RemoteCommandRoutes::interruptViaIDEBridge(const std::optional<QString>& tty,
                                                                                    const std::optional<QString>&,
                                                                                    const std::optional<QString>&)
{
    notAvailable("interruptViaIDEBridge", tty.value_or(QStringLiteral("nil")));
    return std::nullopt;
}

bool RemoteCommandRoutes::sendPromptViaCodexDesktopIPC(const QString& sessionId, const QString&, bool, const QString&,
                                                       const QStringList&, const std::optional<QString>&,
                                                       const std::optional<QString>&)
{
    notAvailable("sendPromptViaCodexDesktopIPC", sessionId);
    return false;
}

RemoteRouteOutcome RemoteCommandRoutes::resumeClaudeSessionInTerminal(const QString& sessionId, const QString&,
                                                                      const std::optional<QString>&,
                                                                      const std::optional<QString>&,
                                                                      const std::optional<QString>&)
{
    notAvailable("resumeClaudeSessionInTerminal", sessionId);
    return {false, QStringLiteral("Claude terminal resume is not available")};
}

RemoteRouteOutcome RemoteCommandRoutes::launchClaudeSessionInTerminal(const QString& sessionId, const QString&,
                                                                      const std::optional<QString>&,
                                                                      const std::optional<QString>&)
{
    notAvailable("launchClaudeSessionInTerminal", sessionId);
    return {false, QStringLiteral("Claude terminal launch is not available")};
}
