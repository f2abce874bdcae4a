#pragma once

#include "backend/CodexRemoteSession.h"
#include "backend/RemoteJob.h"
#include "transcripts/ConversationInfo.h"

#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

class BackendClient;
class Clock;
class CodexRemoteSessions;
class CodexResponseChunkRows;
class MirrorHost;
class SessionRowMirror;

/// How a Codex resume ended: the text its command row takes, and for a completed one the session
/// as the rollout left it.
struct CodexResumeOutcome {
    bool completed = false;
    QString text;
    std::optional<qint64> durationMs{};
    /// The folder the session ran in, for the completion.
    std::optional<QString> folder{};
    std::optional<ConversationReader::ConversationInfo> conversation{};
};

class CodexResumes;

/// One `codex exec resume` of a phone prompt in a hidden pseudo-terminal (ended after the
/// owner's limit), its output streamed to the phone as response chunks. Killing or dropping it
/// ends the child.
class CodexResumeJob : public RemoteJobOf<CodexResumeOutcome> {
    Q_OBJECT

public:
    struct Request {
        QString commandId;
        QString sessionId;
        QString prompt;
        std::optional<QString> model{};
        std::optional<QString> effort{};
        std::optional<QString> projectPath{};
        std::optional<QString> tty{};
    };

    CodexResumeJob(Request request, CodexResumes& owner);
    /// A job dropped with its owner ends its child too.
    ~CodexResumeJob() override;

    void start();

private:
    struct Plan;
    struct Stream;
    QCoro::Task<> run();
    /// Runs the child to its end; the rows still waiting go up afterwards.
    QCoro::Task<std::optional<CodexResumeOutcome>> runChild(Plan plan, QString codex, std::optional<QString> folder);
    void takeOutput(const std::shared_ptr<Stream>& stream, const QByteArray& bytes);
    QCoro::Task<CodexResumeOutcome> completion(const Plan& plan, qint64 durationMs);
    void stopWork() override;

    const Request m_request;
    CodexResumes& m_owner;
    /// The child's process id once it runs; ended by a kill.
    std::shared_ptr<std::atomic<pid_t>> m_child = std::make_shared<std::atomic<pid_t>>(0);
};

/// The Codex resumes of phone prompts: their jobs, and the hidden terminals of those still
/// running, into which the phone's approval decisions are typed.
class CodexResumes : public QObject {
    Q_OBJECT

public:
    /// `host` is the mirror's slot for its host, read at each use; `client` is null without a
    /// backend (no chunks are sent then).
    CodexResumes(const std::shared_ptr<MirrorHost>& host, BackendClient* client, const Clock& clock,
                 CodexRemoteSessions& sessions, const SessionRowMirror& sessionRows, QObject* parent);

    /// Starts a resume, owned here.
    CodexResumeJob* start(CodexResumeJob::Request request);

    /// The hidden pseudo-terminal of a resume still running, by the phone's id or a short form.
    [[nodiscard]] std::shared_ptr<CodexResumePTYSession> session(const QString& id) const;
    /// Whether the hidden terminal's output ends on the prompt of this request: a shell command's
    /// own prompt, or an edit or MCP prompt its screen parser matches. Reads nothing else.
    [[nodiscard]] bool showsPrompt(const CodexResumePTYSession& session, const QString& tool,
                                   const QString& description) const;
    /// Types `decision` ("allow" approves, anything else refuses) into the session's hidden
    /// terminal, only while its Codex runs and shows this very prompt; true once the keys were
    /// written. Blocking: never on the main thread.
    bool deliverDecision(const QString& sessionId, const QString& decision, const QString& tool,
                         const QString& description);

    /// The session as a successful resume left it, read from its rollout (none without one):
    /// completed, with the rollout's last answer, or none and "cancelled" for an aborted turn.
    /// Reads files: never on the main thread.
    [[nodiscard]] static std::optional<ConversationReader::ConversationInfo> completedConversation(
        const QString& sessionId, const std::optional<QString>& rolloutPath, const std::optional<QString>& directory,
        const std::optional<QString>& rolloutCwd, const QDateTime& now);
    /// The resume's arguments; the session id and the prompt come after "--".
    [[nodiscard]] static QStringList arguments(const QString& resolvedId, const QString& prompt,
                                               const std::optional<QString>& model,
                                               const std::optional<QString>& effort);

    /// How long a resume may run before it is ended; tests shorten it.
    std::chrono::milliseconds limit{std::chrono::seconds(300)};

private:
    friend class CodexResumeJob;

    const std::shared_ptr<MirrorHost>& m_host;
    QPointer<BackendClient> m_client;
    const Clock& m_clock;
    CodexRemoteSessions& m_sessions;
    const SessionRowMirror& m_sessionRows;
    const std::shared_ptr<CodexResumePTYRegistry> m_terminals = std::make_shared<CodexResumePTYRegistry>();
};
