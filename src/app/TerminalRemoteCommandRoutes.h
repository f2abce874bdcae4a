/*
 * Declares how remote commands reach agents on this machine, as an implementation of
 * RemoteCommandRoutes. A caller first resolves a session to a RemoteSessionTerminal and then
 * passes that value back to the typing, interrupt, screen and model routes, so the class itself
 * does not remember which terminal a session uses between those calls. Sessions without a usable
 * terminal have the editor bridge, the Codex desktop and the Claude terminal routes instead. The
 * collaborators come in through the constructor and are shared by all routes.
 */
#pragma once

#include "backend/RemoteCommandRoutes.h"
#include "backend/UploaderTypes.h"
#include "terminal/SessionTerminalResolver.h"

#include <memory>

// Declarations are enough here, because this header uses these types through pointers and
// references.
class ClaudeTerminalSessions;
class TerminalInputDriver;
class TerminalInputInjector;
class TerminalLauncher;
class Workspace;

/// Routes of other subsystems the terminal routes hand prompts to.
struct OtherRemoteRoutes {
    /// Opens new terminals; never null (the app's: TerminalLauncher::system()).
    std::shared_ptr<TerminalLauncher> launcher;
    /// Opens a Codex desktop thread whose window is missing; never null (the app's one).
    std::shared_ptr<Workspace> workspace;
    /// The backend's host, the only one attachments are fetched from; empty: attachments are
    /// not available.
    QString attachmentHost{};
};

/// The remote-command routes of this machine: finding the session's terminal and where the
/// session is hosted, typing into it through the terminal input driver, the editor terminal
/// bridge, attachments, the Codex desktop app's socket and opening Claude in a new terminal.
class TerminalRemoteCommandRoutes : public RemoteCommandRoutes {
public:
    /// The mirror's rows, taken under its lock.
    using CommittedRows = std::function<QList<SessionRow>()>;

    /// `recordedTTY` answers the session model's own record of a session's terminal (none: no
    /// record); `committedRows` the rows the backend mirror last wrote. All are required.
    /// `injector` (the driver's own) starts Claude in the terminal host when no terminal opens.
    TerminalRemoteCommandRoutes(TerminalInputInjector& injector, std::shared_ptr<TerminalInputDriver> driver,
                                SessionTerminalResolver::SessionQuery recordedTTY, CommittedRows committedRows,
                                OtherRemoteRoutes others);
    ~TerminalRemoteCommandRoutes() override;

    // Hands the question to the resolver unchanged; nullopt means that it found no context.
    [[nodiscard]] std::optional<QString> resolveSessionContext(const QString& sessionId,
                                                               const std::optional<QString>& projectPath,
                                                               const std::optional<QString>& agentType) override;
    // Returns nullopt when no tty is found. A found tty does not promise an agent: the process
    // group in the result may still be empty.
    [[nodiscard]] std::optional<RemoteSessionTerminal> resolveSessionTTY(
        const QString& sessionId, const std::optional<QString>& workingDirectory,
        const std::optional<QString>& agentType) override;
    // Looks at the process table at the time of the call, so the group can be out of date as soon
    // as the agent exits or restarts; resolve again instead of storing the result.
    [[nodiscard]] RemoteSessionTerminal terminalForTTY(const QString& tty, const std::optional<QString>& agentType) override;
    [[nodiscard]] bool isCodexVSCodeNativeSession(const QString& sessionId,
                                                  const std::optional<QString>& agentType) override;
    [[nodiscard]] bool isClaudeNativeSession(const QString& sessionId, const std::optional<QString>& agentType) override;
    // Takes the tty, folder and agent type together to pick the editor terminal. All three are
    // optional, and an empty result is distinct from a delivery that the bridge reports on.
    [[nodiscard]] std::optional<IDETerminalBridgeDelivery> sendPromptViaIDETerminalBridge(
        const std::optional<QString>& tty, const std::optional<QString>& workingDirectory,
        const std::optional<QString>& agentType, const QString& text) override;
    [[nodiscard]] std::optional<IDETerminalBridgeDelivery> interruptViaIDEBridge(
        const std::optional<QString>& tty, const std::optional<QString>& projectPath,
        const std::optional<QString>& agentType) override;
    // Blocks the calling worker thread until the downloads end or their common limit passes. The
    // returned text is the one to type; it equals `prompt` when there are no attachments, no host
    // is set or the limit is reached.
    [[nodiscard]] QString resolvePromptAttachments(const QString& prompt, const QStringList& attachmentUrls) override;
    // `hasAttachments` refers to the text already returned by `resolvePromptAttachments`, so that
    // call has to come first.
    [[nodiscard]] bool injectPrompt(const QString& sessionId, const RemoteSessionTerminal& terminal,
                                    const QString& text, bool hasAttachments) override;
    [[nodiscard]] bool isPromptBufferDirty(const QString& sessionId) override;
    // Answers false both when the agent has lost the terminal, in which case nothing is typed, and
    // when the typing itself fails.
    [[nodiscard]] bool sendInterrupt(const QString& sessionId, const RemoteSessionTerminal& terminal) override;
    // `prompt` has to be the text that was sent: its first character other than a space decides
    // whether a menu is looked for, and it is matched against the screen to find the confirmation
    // line.
    [[nodiscard]] RemotePromptScreen readScreenAfterPrompt(const QString& sessionId,
                                                           const RemoteSessionTerminal& terminal, const QString& prompt,
                                                           const std::optional<QString>& agentType) override;

    // `pendingQuestion` is a function and not a value, so the driver can ask for the question at
    // the moment it needs it.
    [[nodiscard]] TerminalCommandResult runTerminalInput(const QString& sessionId, const RemoteSessionTerminal& terminal,
                                                         const std::optional<QString>& agentType, const QString& input,
                                                         const std::function<std::optional<TuiState>()>& pendingQuestion,
                                                         const QElapsedTimer& started) override;
    // The counterpart of `runTerminalInput` for answers given on this machine; it takes no start
    // time and has a result type of its own.
    [[nodiscard]] LocalTerminalInputResult runLocalTerminalInput(
        const QString& sessionId, const RemoteSessionTerminal& terminal, const std::optional<QString>& agentType,
        const QString& input, const std::function<std::optional<TuiState>()>& pendingQuestion) override;
    [[nodiscard]] std::optional<QString> captureVisibleScreen(const QString& tty) override;
    void publishFollowUpQuestion(const QString& sessionId, const TuiState& state) override;
    // This and the next two routes change the model inside a running agent's terminal, and so need
    // a terminal resolved beforehand.
    [[nodiscard]] TerminalCommandResult applyModelViaSlashCommand(const QString& sessionId,
                                                                  const RemoteSessionTerminal& terminal,
                                                                  const std::optional<QString>& agentType,
                                                                  const AgentModelSelectionPayload& payload) override;
    [[nodiscard]] TerminalCommandResult applyModelViaPicker(const QString& sessionId,
                                                            const RemoteSessionTerminal& terminal,
                                                            const std::optional<QString>& agentType,
                                                            const AgentModelSelectionPayload& payload) override;
    [[nodiscard]] TerminalCommandResult applyCommandSelection(const QString& sessionId,
                                                              const RemoteSessionTerminal& terminal,
                                                              const std::optional<QString>& agentType,
                                                              const QString& text, const QString& asked) override;

    [[nodiscard]] bool sendPromptViaCodexDesktopIPC(const QString& sessionId, const QString& threadId, bool busy,
                                                    const QString& prompt, const QStringList& attachmentUrls,
                                                    const std::optional<QString>& model,
                                                    const std::optional<QString>& effort) override;

    // Differs from the launch below in carrying the session's tty and in continuing an existing
    // session.
    [[nodiscard]] RemoteRouteOutcome resumeClaudeSessionInTerminal(const QString& sessionId, const QString& text,
                                                                   const std::optional<QString>& model,
                                                                   const std::optional<QString>& workingDirectory,
                                                                   const std::optional<QString>& tty) override;
    [[nodiscard]] RemoteRouteOutcome launchClaudeSessionInTerminal(const QString& sessionId, const QString& text,
                                                                   const std::optional<QString>& model,
                                                                   const std::optional<QString>& projectPath) override;

private:
    // Checked by the constructor; nearly all routes that type or read a screen go through it
    // without testing it again.
    std::shared_ptr<TerminalInputDriver> m_driver;
    // Has to stay declared before `m_resolver`: members are built in declaration order, and the
    // resolver's callbacks copy this pointer while it is being built. In the other order they
    // would copy a pointer that does not exist yet.
    std::shared_ptr<ClaudeTerminalSessions> m_claude;
    // Holds callbacks that share ownership of `m_claude`, so the Claude sessions live at least as
    // long as the resolver.
    SessionTerminalResolver m_resolver;
    // Stays last, since it is moved out of the constructor's argument after the launcher in it has
    // been used for `m_claude`.
    OtherRemoteRoutes m_others;
};
