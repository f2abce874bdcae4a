#pragma once

#include "backend/CodexRemoteSession.h"
#include "terminal/IDETerminalBridgeDelivery.h"
#include "terminal/ModelSelection.h"
#include "terminal/TerminalCommandResult.h"
#include "transcripts/ConversationInfo.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

/// The terminal a remote command types into, and the agent's process group that must still own
/// it when the keys go in (none: not known).
struct RemoteSessionTerminal {
    QString tty;
    std::optional<int> agentProcessGroup;
    bool operator==(const RemoteSessionTerminal&) const = default;
};

/// How a route that finishes a command itself ended: the result, or the error, to write.
struct RemoteRouteOutcome {
    bool completed = false;
    QString text;
    std::optional<qint64> durationMs{};
    /// The session a launch created, to mirror before its id is written back.
    std::optional<ConversationReader::ConversationInfo> launchedSession{};
    bool operator==(const RemoteRouteOutcome&) const = default;
};

/// What the screen showed after a prompt was typed: a menu or picker, or a confirmation line.
struct RemotePromptScreen {
    std::optional<QJsonObject> tuiState;
    std::optional<QString> confirmationLine;
};

/// Everything remote commands need of the machine outside the backend: where a session lives,
/// typing into its terminal, and the other ways a prompt reaches an agent. Every call blocks and
/// runs off the main thread. A route a build lacks answers "not available" with a log line, so
/// that the caller fails over to the next one.
class RemoteCommandRoutes {
public:
    RemoteCommandRoutes() = default;
    virtual ~RemoteCommandRoutes();
    Q_DISABLE_COPY_MOVE(RemoteCommandRoutes)

    // Where the session lives.
    /// The session's working directory.
    [[nodiscard]] virtual std::optional<QString> resolveSessionContext(const QString& sessionId,
                                                                       const std::optional<QString>& projectPath,
                                                                       const std::optional<QString>& agentType) = 0;
    [[nodiscard]] virtual std::optional<RemoteSessionTerminal> resolveSessionTTY(
        const QString& sessionId, const std::optional<QString>& workingDirectory,
        const std::optional<QString>& agentType) = 0;
    /// A tty found some other way, with the process group of the agent on it (none: no agent found).
    [[nodiscard]] virtual RemoteSessionTerminal terminalForTTY(const QString& tty, const std::optional<QString>& agentType) = 0;
    /// A Codex session owned by the Codex editor extension or desktop app.
    [[nodiscard]] virtual bool isCodexVSCodeNativeSession(const QString& sessionId,
                                                          const std::optional<QString>& agentType) = 0;
    /// A Claude session living in the desktop app or an editor.
    [[nodiscard]] virtual bool isClaudeNativeSession(const QString& sessionId, const std::optional<QString>& agentType) = 0;

    // The session's terminal.
    /// Types the prompt and submits it: pager closed, stray input cleared, the owner checked first.
    [[nodiscard]] virtual bool injectPrompt(const QString& sessionId, const RemoteSessionTerminal& terminal,
                                            const QString& text, bool hasAttachments) = 0;
    /// The session's input line may still hold a half-typed prompt.
    [[nodiscard]] virtual bool isPromptBufferDirty(const QString& sessionId) = 0;
    /// Presses Escape in the session's terminal.
    [[nodiscard]] virtual bool sendInterrupt(const QString& sessionId, const RemoteSessionTerminal& terminal) = 0;
    /// Reads the screen after a delivered prompt: the picker a slash command opened, else a model
    /// or effort confirmation line.
    [[nodiscard]] virtual RemotePromptScreen readScreenAfterPrompt(const QString& sessionId,
                                                                   const RemoteSessionTerminal& terminal,
                                                                   const QString& prompt,
                                                                   const std::optional<QString>& agentType) = 0;

    // Key commands and selections typed into the session's terminal.
    /// A key word, focus move or question answer; `pendingQuestion` stands in for a question
    /// the screen does not show. Durations count from `started`.
    [[nodiscard]] virtual TerminalCommandResult runTerminalInput(
        const QString& sessionId, const RemoteSessionTerminal& terminal, const std::optional<QString>& agentType,
        const QString& input, const std::function<std::optional<TuiState>()>& pendingQuestion,
        const QElapsedTimer& started) = 0;
    /// An answer or key press from the island; `pendingQuestion` as above.
    [[nodiscard]] virtual LocalTerminalInputResult runLocalTerminalInput(
        const QString& sessionId, const RemoteSessionTerminal& terminal, const std::optional<QString>& agentType,
        const QString& input, const std::function<std::optional<TuiState>()>& pendingQuestion) = 0;
    /// A fresh capture of the tty's visible text; none when it cannot be read or shows nothing.
    [[nodiscard]] virtual std::optional<QString> captureVisibleScreen(const QString& tty) = 0;
    /// Shows the question a screen asks as the session's live question.
    virtual void publishFollowUpQuestion(const QString& sessionId, const TuiState& state) = 0;
    /// "/model <alias>" and "/effort <level>" typed as Claude takes them.
    [[nodiscard]] virtual TerminalCommandResult applyModelViaSlashCommand(const QString& sessionId,
                                                                          const RemoteSessionTerminal& terminal,
                                                                          const std::optional<QString>& agentType,
                                                                          const AgentModelSelectionPayload& payload) = 0;
    /// The agent's model picker opened, moved and submitted.
    [[nodiscard]] virtual TerminalCommandResult applyModelViaPicker(const QString& sessionId,
                                                                    const RemoteSessionTerminal& terminal,
                                                                    const std::optional<QString>& agentType,
                                                                    const AgentModelSelectionPayload& payload) = 0;
    /// A slash command or prompt typed and its confirmation read; `asked` stands for an unconfirmed one.
    [[nodiscard]] virtual TerminalCommandResult applyCommandSelection(const QString& sessionId,
                                                                      const RemoteSessionTerminal& terminal,
                                                                      const std::optional<QString>& agentType,
                                                                      const QString& text, const QString& asked) = 0;

    // Other ways to the agent.
    /// The prompt with its downloaded attachments' local paths put in.
    [[nodiscard]] virtual QString resolvePromptAttachments(const QString& prompt, const QStringList& attachmentUrls) = 0;
    [[nodiscard]] virtual std::optional<IDETerminalBridgeDelivery> sendPromptViaIDETerminalBridge(
        const std::optional<QString>& tty, const std::optional<QString>& workingDirectory,
        const std::optional<QString>& agentType, const QString& text) = 0;
    [[nodiscard]] virtual std::optional<IDETerminalBridgeDelivery> interruptViaIDEBridge(
        const std::optional<QString>& tty, const std::optional<QString>& projectPath,
        const std::optional<QString>& agentType) = 0;
    /// The prompt as a turn of the thread in the Codex desktop app (a steer while `busy`), once
    /// more after opening the thread there when no window could take it.
    [[nodiscard]] virtual bool sendPromptViaCodexDesktopIPC(const QString& sessionId, const QString& threadId, bool busy,
                                                            const QString& prompt, const QStringList& attachmentUrls,
                                                            const std::optional<QString>& model,
                                                            const std::optional<QString>& effort) = 0;
    [[nodiscard]] virtual RemoteRouteOutcome resumeClaudeSessionInTerminal(const QString& sessionId,
                                                                           const QString& text,
                                                                           const std::optional<QString>& model,
                                                                           const std::optional<QString>& workingDirectory,
                                                                           const std::optional<QString>& tty) = 0;
    /// Opens a new Claude session in a terminal and types its first prompt; the completed text
    /// is "launched:" and the new session's id.
    [[nodiscard]] virtual RemoteRouteOutcome launchClaudeSessionInTerminal(const QString& sessionId, const QString& text,
                                                                           const std::optional<QString>& model,
                                                                           const std::optional<QString>& projectPath) = 0;

protected:
    /// The log line of a route this build lacks.
    static void notAvailable(const char* route, const QString& sessionId);
    /// The log line, and the failure, of a terminal route this build lacks.
    [[nodiscard]] static TerminalCommandResult terminalNotAvailable(const char* route, const QString& sessionId);
};

/// The routes of a machine that has none: every command fails over to the end of its chain.
/// A mirror not given this machine's routes uses them.
class UnavailableRemoteCommandRoutes : public RemoteCommandRoutes {
public:
    std::optional<QString> resolveSessionContext(const QString&, const std::optional<QString>& projectPath,
                                                 const std::optional<QString>&) override
    {
        return projectPath;
    }
    std::optional<RemoteSessionTerminal> resolveSessionTTY(const QString& sessionId, const std::optional<QString>&,
                                                           const std::optional<QString>&) override
    {
        notAvailable("resolveSessionTTY", sessionId);
        return std::nullopt;
    }
    RemoteSessionTerminal terminalForTTY(const QString& tty, const std::optional<QString>&) override
    {
        return {tty, std::nullopt};
    }
    bool isCodexVSCodeNativeSession(const QString&, const std::optional<QString>&) override { return false; }
    bool isClaudeNativeSession(const QString&, const std::optional<QString>&) override { return false; }
    bool injectPrompt(const QString& sessionId, const RemoteSessionTerminal&, const QString&, bool) override
    {
        notAvailable("injectPrompt", sessionId);
        return false;
    }
    bool isPromptBufferDirty(const QString&) override { return false; }
    bool sendInterrupt(const QString& sessionId, const RemoteSessionTerminal&) override
    {
        notAvailable("sendInterrupt", sessionId);
        return false;
    }
    RemotePromptScreen readScreenAfterPrompt(const QString&, const RemoteSessionTerminal&, const QString&,
                                             const std::optional<QString>&) override
    {
        return {};
    }
    TerminalCommandResult runTerminalInput(const QString& sessionId, const RemoteSessionTerminal&,
                                           const std::optional<QString>&, const QString&,
                                           const std::function<std::optional<TuiState>()>&, const QElapsedTimer&) override
    {
        return terminalNotAvailable("runTerminalInput", sessionId);
    }
    LocalTerminalInputResult runLocalTerminalInput(const QString& sessionId, const RemoteSessionTerminal&,
                                                   const std::optional<QString>&, const QString&,
                                                   const std::function<std::optional<TuiState>()>&) override
    {
        notAvailable("runLocalTerminalInput", sessionId);
        return {.stage = LocalTerminalInputResult::Stage::delivery};
    }
    std::optional<QString> captureVisibleScreen(const QString&) override { return std::nullopt; }
    void publishFollowUpQuestion(const QString& sessionId, const TuiState&) override
    {
        notAvailable("publishFollowUpQuestion", sessionId);
    }
    TerminalCommandResult applyModelViaSlashCommand(const QString& sessionId, const RemoteSessionTerminal&,
                                                    const std::optional<QString>&,
                                                    const AgentModelSelectionPayload&) override
    {
        return terminalNotAvailable("applyModelViaSlashCommand", sessionId);
    }
    TerminalCommandResult applyModelViaPicker(const QString& sessionId, const RemoteSessionTerminal&,
                                              const std::optional<QString>&, const AgentModelSelectionPayload&) override
    {
        return terminalNotAvailable("applyModelViaPicker", sessionId);
    }
    TerminalCommandResult applyCommandSelection(const QString& sessionId, const RemoteSessionTerminal&,
                                                const std::optional<QString>&, const QString&, const QString&) override
    {
        return terminalNotAvailable("applyCommandSelection", sessionId);
    }
    QString resolvePromptAttachments(const QString& prompt, const QStringList& attachmentUrls) override
    {
        if (!attachmentUrls.isEmpty())
            notAvailable("resolvePromptAttachments", QString());
        return prompt;
    }
    std::optional<IDETerminalBridgeDelivery> sendPromptViaIDETerminalBridge(const std::optional<QString>& tty,
                                                                            const std::optional<QString>&,
                                                                            const std::optional<QString>&,
                                                                            const QString&) override
    {
        notAvailable("sendPromptViaIDETerminalBridge", tty.value_or(QStringLiteral("nil")));
        return std::nullopt;
    }
    std::optional<IDETerminalBridgeDelivery> interruptViaIDEBridge(const std::optional<QString>& tty,
                                                                   const std::optional<QString>&,
                                                                   const std::optional<QString>&) override
    {
        notAvailable("interruptViaIDEBridge", tty.value_or(QStringLiteral("nil")));
        return std::nullopt;
    }
    bool sendPromptViaCodexDesktopIPC(const QString& sessionId, const QString&, bool, const QString&,
                                      const QStringList&, const std::optional<QString>&,
                                      const std::optional<QString>&) override
    {
        notAvailable("sendPromptViaCodexDesktopIPC", sessionId);
        return false;
    }
    RemoteRouteOutcome resumeClaudeSessionInTerminal(const QString& sessionId, const QString&,
                                                     const std::optional<QString>&, const std::optional<QString>&,
                                                     const std::optional<QString>&) override
    {
        notAvailable("resumeClaudeSessionInTerminal", sessionId);
        return {false, QStringLiteral("Claude terminal resume is not available")};
    }
    RemoteRouteOutcome launchClaudeSessionInTerminal(const QString& sessionId, const QString&,
                                                     const std::optional<QString>&,
                                                     const std::optional<QString>&) override
    {
        notAvailable("launchClaudeSessionInTerminal", sessionId);
        return {false, QStringLiteral("Claude terminal launch is not available")};
    }
};


/// The app's routes, given to the mirror after it is made; until then, the routes that answer
/// "not available". Main thread.
class RemoteCommandRoutesSlot {
public:
    void fill(std::shared_ptr<RemoteCommandRoutes> routes) { m_routes = std::move(routes); }
    [[nodiscard]] bool isFilled() const { return m_routes != nullptr; }
    [[nodiscard]] std::shared_ptr<RemoteCommandRoutes> routes() const
    {
        return m_routes ? m_routes : std::make_shared<UnavailableRemoteCommandRoutes>();
    }

private:
    std::shared_ptr<RemoteCommandRoutes> m_routes;
};
