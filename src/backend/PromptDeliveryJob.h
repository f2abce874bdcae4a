#pragma once

#include "backend/RemoteCommand.h"
#include "backend/RemoteJob.h"
#include "transcripts/ConversationInfo.h"

#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>

class CodexRemoteControl;
class CodexRemoteSessions;
class CodexResumeJob;
class CodexResumes;
class MirrorHost;
class RemoteCommandRoutes;
class RemoteCommandRows;
class SessionRowMirror;
struct CodexRemoteSessionState;
struct RemoteRouteOutcome;

/// What a prompt delivery needs of the mirror besides the command's row.
class PromptDeliveryHost {
public:
    virtual ~PromptDeliveryHost() = default;
    /// Stores the folder the session was found working in on its row, unless the row has it.
    virtual void persistProjectPath(const QString& sessionId, const std::optional<QString>& path,
                                    const std::optional<QString>& agentType) = 0;
    /// Notes the prompt the command delivered, so that the turn it starts names the command.
    virtual void recordDispatchedCommand(const QString& sessionId, const QString& commandId,
                                         const QString& prompt) = 0;
    /// Writes the row of a session a launch created, before its id goes to the phone.
    virtual QCoro::Task<> mirrorSession(ConversationReader::ConversationInfo conversation) = 0;
    /// A resumed run that carried the prompt exited cleanly.
    virtual QCoro::Task<> completeInlinePrompt(QString sessionId, std::optional<QString> folder,
                                               std::optional<ConversationReader::ConversationInfo> conversation) = 0;
};

/// How a phone prompt reaches its session.
enum class PromptDeliveryKind : int {
    deliver,       ///< route by route
    resumeClaude,  ///< "stream": the Claude session resumed in a new terminal
    launchClaude,  ///< "launch_claude_remote": a new Claude session in a new terminal
};

/// Where a delivery's prompt went: the route that took it (the row's "execution_mode", or
/// "terminal"), none when every route failed.
struct PromptDeliveryOutcome {
    std::optional<QString> route{};
};

/// One phone prompt on its way to its session, route by route until one takes it: the session's
/// terminal, the editor's bridge or the Codex desktop app, the session's Codex app server, then a
/// resume of the session. Ends with the command's row written. Killing it stops it at its next
/// await and kills the resume it waits for.
class PromptDeliveryJob : public RemoteJobOf<PromptDeliveryOutcome> {
    Q_OBJECT

public:
    /// The collaborators a delivery uses; all outlive it.
    struct Services {
        std::shared_ptr<RemoteCommandRoutes> routes;
        RemoteCommandRows& rows;
        PromptDeliveryHost& host;
        const std::shared_ptr<MirrorHost>& mirrorHost;
        CodexRemoteSessions& codexSessions;
        CodexResumes& codexResumes;
        /// Null while the app runs no Codex servers.
        CodexRemoteControl* codexControl;
        const SessionRowMirror& sessionRows;
    };

    /// `command.attachmentUrls` holds only attachments already accepted.
    PromptDeliveryJob(RemotePromptCommand command, PromptDeliveryKind kind, Services services, QObject* parent);
    ~PromptDeliveryJob() override;

    void start();

private:
    struct Found;
    QCoro::Task<> run();
    QCoro::Task<> deliver();
    QCoro::Task<bool> byTerminal(const Found& found);
    QCoro::Task<bool> byEditorRoutes(const Found& found);
    QCoro::Task<bool> byCodexRoutes(const Found& found);
    /// The prompt through the Codex desktop app's socket, to the session's full thread id.
    QCoro::Task<bool> viaCodexDesktopIPC(std::optional<QString> projectPath);
    /// A turn on the session's app server that the rollout shows running within 12 s.
    QCoro::Task<bool> viaCodexAppServer(CodexRemoteSessionState state, QString text, std::optional<QString> cwd);
    QCoro::Task<> resumeOrFail(const Found& found);
    QCoro::Task<> resumeCodex(const Found& found);
    QCoro::Task<> openClaudeTerminal(bool resumeExisting);
    QCoro::Task<> finishWithRouteOutcome(QString route, RemoteRouteOutcome outcome);
    /// Names the route on the row, completes it and announces the prompt.
    QCoro::Task<> completeByRoute(const Found& found, QString route, QString result, QString logLine);
    void announceDispatch(const Found& found);
    void notifyDispatched(const QString& text, const std::optional<QString>& folder);
    void stopWork() override;

    const RemotePromptCommand m_command;
    const PromptDeliveryKind m_kind;
    Services m_services;
    const QPointer<CodexRemoteControl> m_codexControl;
    QPointer<CodexResumeJob> m_resume;
};
