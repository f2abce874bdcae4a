#pragma once

#include "agents/CodexRemoteSessionState.h"
#include "backend/RemoteCommand.h"
#include "backend/RemoteJob.h"

#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>

class Clock;
class CodexAppServerConnection;
class CodexRemoteControl;
class CodexRemoteSessions;
class MirrorHost;
class RemoteCommandRoutes;

/// How a Codex launch ended: "launched:<thread id>", or the error its command row takes.
struct CodexLaunchOutcome {
    bool completed = false;
    QString text;
};

/// Starts Codex for a phone command: an app server of this app's own in the command's project, a
/// thread on it and, with a prompt, its first turn, then files the session. A server is never
/// left behind: a failed launch ends it, and a launched one is watched and ended once its turns
/// are over and nothing waits for it (a launch without a prompt too).
class CodexLaunchJob : public RemoteJobOf<CodexLaunchOutcome> {
    Q_OBJECT

public:
    /// `command.attachmentUrls` holds only attachments already accepted. `host` is the mirror's
    /// slot for its host.
    CodexLaunchJob(RemotePromptCommand command, const std::shared_ptr<MirrorHost>& host,
                   QPointer<CodexRemoteControl> control, CodexRemoteSessions& sessions,
                   std::shared_ptr<RemoteCommandRoutes> routes, const Clock& clock, QObject* parent);

    void start();

private:
    QCoro::Task<> run();
    /// The server and thread of the launch; none after a failure, which is reported.
    QCoro::Task<std::optional<QString>> startThread(QString codex, QPointer<CodexAppServerConnection>& server,
                                                    QString& address);
    /// The first turn, recorded in its rollout; false after a failure, which is reported.
    QCoro::Task<bool> startFirstTurn(CodexRemoteSessionState state, QPointer<CodexAppServerConnection> server);
    void fail(const QString& error, CodexAppServerConnection* server);
    /// Closes a server the launch started, on every way out but a launched session's.
    static void endServer(CodexAppServerConnection* server);
    /// Whether the flow stops after an await: the job is gone or killed, or the control went
    /// away (the launch then ends without a result).
    [[nodiscard]] static bool stops(const QPointer<CodexLaunchJob>& self);
    /// Whether the start ends after a step on the started `server`: the flow stops (the server
    /// ends with it) or the step did not succeed (the launch fails with `failure`).
    [[nodiscard]] static bool endsAfterServerStep(const QPointer<CodexLaunchJob>& self,
                                                  CodexAppServerConnection* server, bool succeeded,
                                                  const QString& failure);

    const RemotePromptCommand m_command;
    const std::shared_ptr<MirrorHost>& m_host;
    const QPointer<CodexRemoteControl> m_control;
    CodexRemoteSessions& m_sessions;
    const std::shared_ptr<RemoteCommandRoutes> m_routes;
    const Clock& m_clock;
};
