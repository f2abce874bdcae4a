/*
 * Sends a prompt from the phone into an existing Codex session by running "codex exec resume" in a
 * hidden pseudo terminal. A plan with the id, folder, arguments and environment is made in the
 * background, then the child runs there while its output is queued to the facade's thread. That
 * output feeds two readers: the screen buffer against which approvals are checked, and the rows
 * uploaded for the phone. The child's session is in the registry while it runs and leaves it
 * before the descriptor closes. Afterwards the exit status decides whether the rollout is read and
 * the command completed, or the command fails with a shortened message.
 */
#include "backend/BackendMirrorPrivate.h"

#include "agents/CodexAppServerProcess.h"
#include "agents/CodexOutputLines.h"
#include "backend/BackendClient.h"
#include "platform/PseudoTerminalProcess.h"
#include "platform/TextUtil.h"
#include "shared/ReasoningEffort.h"
#include "shared/SessionIds.h"
#include "terminal/SessionFiles.h"
#include "transcripts/ProjectIdentity.h"
#include "transcripts/codex/CodexRollouts.h"
#include "usage/UsageHttp.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

namespace {

// Counted in characters, not bytes, since the text is cut after decoding. It limits the logged
// message and the one sent to the backend alike.
constexpr int kFailureTextLength = 500;
constexpr int kPreviewLength = 200;

// Makes missing, empty and blank values one case: "  /work " gives "/work", and "   " gives none.
std::optional<QString> trimmedOrNone(const std::optional<QString>& text)
{
    if (!text || text->trimmed().isEmpty())
        return std::nullopt;
    return text->trimmed();
}

}  // namespace

// Adds no fields of its own; runCodexResume moves the result of the pseudo terminal into the base
// part.
struct BackendMirror::CodexResumeRun : PseudoTerminalProcess::Run {};

/// The output of one resume on its way to the phone and the session's screen; main thread.
struct BackendMirror::CodexResumeStream {
    QString sessionId;
    // Null until the queued call from the started callback has run on the facade's thread.
    std::shared_ptr<CodexResumePTYSession> session{};
    // Output arrives in arbitrary pieces, so an unfinished line is held here between two pieces.
    CodexOutputLines lines{};
    std::shared_ptr<CodexResponseChunkRows> rows{};  ///< none without a backend
};

/// What a resume needs of the machine, found off the main thread before the child starts.
struct BackendMirror::CodexResumePlan {
    // The id that Codex is given. Logs, rows and notices keep using the id the command came with.
    QString resolvedId;
    std::optional<QString> rolloutPath;
    std::optional<QString> rolloutCwd;
    // A folder that existed when the plan was made, or none. The command's own path is not kept
    // here when it is gone.
    std::optional<QString> workingDirectory;
    // The prompt is the last element, and the log line in resumeCodexSessionWithPrompt relies on
    // that.
    QStringList arguments;
    QProcessEnvironment environment;
};

// With model M and effort "high" the result is: exec resume --skip-git-repo-check --json --model=M
// -c model_reasoning_effort="high" -- ID PROMPT. Without the two options it has seven elements.
QStringList BackendMirror::codexResumeArguments(const QString& resolvedId, const QString& prompt,
                                                   const std::optional<QString>& model,
                                                   const std::optional<QString>& effort)
{
    QStringList arguments{QStringLiteral("exec"), QStringLiteral("resume"), QStringLiteral("--skip-git-repo-check"),
                          QStringLiteral("--json")};
    // One word each: a model that starts with "-" stays the option's value.
    if (const auto trimmedModel = trimmedOrNone(model))
        arguments << QStringLiteral("--model=") + *trimmedModel;
    // An effort that cannot be requested is left out, so Codex falls back to its own setting. The
    // inner quotes belong to the value, which Codex reads as a TOML string.
    if (const auto requestable = ReasoningEffort::requestableReasoningEffort(effort))
        arguments << QStringLiteral("-c") << QStringLiteral("model_reasoning_effort=\"%1\"").arg(*requestable);
    // After "--" the session id and the phone's prompt are never read as options.
    arguments << QStringLiteral("--") << resolvedId << prompt;
    return arguments;
}

// Runs on a background thread and uses nothing but its arguments, so it stays valid when the
// facade is destroyed meanwhile.
BackendMirror::CodexResumePlan BackendMirror::planCodexResume(const QString& sessionId, const QString& codex,
                                                                    const QString& prompt,
                                                                    const std::optional<QString>& model,
                                                                    const std::optional<QString>& effort,
                                                                    const std::optional<QString>& projectPath)
{
    const auto resolution = SessionFiles::resolveCodexSession(sessionId, [](const QString& line) { realtimeLog(line); });
    CodexResumePlan plan{.resolvedId = resolution.sessionId,
                         .rolloutPath = resolution.rolloutPath,
                         .rolloutCwd = resolution.cwd,
                         .workingDirectory = std::nullopt,
                         .arguments = codexResumeArguments(resolution.sessionId, prompt, model, effort),
                         .environment = {}};
    // The path from the command comes before the one in the rollout, but it has to exist. With
    // "/gone" from the command and an existing "/work" in the rollout, the plan uses /work.
    for (const auto& candidate : {trimmedOrNone(projectPath), trimmedOrNone(resolution.cwd)}) {
        if (candidate && QFileInfo::exists(*candidate)) {
            plan.workingDirectory = QDir::cleanPath(*candidate);
            break;
        }
    }
    QProcessEnvironment environment = CodexAppServerProcess::codexChildEnvironment(
        {QFileInfo(codex).absolutePath()}, plan.workingDirectory, QProcessEnvironment::systemEnvironment());
    // Defaults for a program started without a terminal. Values that are already set are kept.
    for (const auto& [key, value] : {std::pair(QStringLiteral("TERM"), QStringLiteral("xterm-256color")),
                                     std::pair(QStringLiteral("COLUMNS"), QStringLiteral("120")),
                                     std::pair(QStringLiteral("LINES"), QStringLiteral("40"))}) {
        if (!environment.contains(key))
            environment.insert(key, value);
    }
    plan.environment = environment;
    return plan;
}

// Runs one resume from start to finish and writes the command's outcome. The arguments are taken
// by value because they are used after several waits, and the facade is checked after each wait
// that is followed by further work.
QCoro::Task<> BackendMirror::resumeCodexSessionWithPrompt(QString commandId, QString sessionId, QString prompt,
                                                             std::optional<QString> model, std::optional<QString> effort,
                                                             std::optional<QString> projectPath,
                                                             std::optional<QString> tty)
{
    const QPointer<BackendMirror> alive(this);
    const std::optional<QString> codex = co_await findCodexBinary(tty);
    if (!alive)
        co_return;
    if (!codex) {
        realtimeLog(codexMissingMessage());
        notifyCodexMissing(QStringLiteral("resumeCodexSessionWithPrompt"));
        // No duration is given, since no child was started.
        co_await failRemoteCommand(commandId, codexMissingMessage(), std::nullopt);
        co_return;
    }
    auto plan = [sessionId, codex = *codex, prompt, model, effort, projectPath] {
        return planCodexResume(sessionId, codex, prompt, model, effort, projectPath);
    };
    const CodexResumePlan found = co_await inBackground(std::move(plan));
    if (!alive)
        co_return;
    realtimeLog(QStringLiteral("codex app-server resume skipped sid=") + sessionId +
                (found.workingDirectory ? QStringLiteral(" reason=hiddenPTYRequiredForApprovals")
                                        : QStringLiteral(" reason=noProjectPath")));
    // Seven arguments are logged as the first six: the prompt is private text and stays out of the
    // log.
    const QStringList shown = found.arguments.mid(0, found.arguments.size() - 1);  // never the prompt
    realtimeLog(QStringLiteral("codex resume fallback: ") + *codex + u' ' + shown.join(u' ') + QStringLiteral(" cwd=") +
                found.workingDirectory.value_or(QStringLiteral("nil")) + QStringLiteral(" ..."));
    // The folder shown in the notice about the prompt. Unlike the working directory it may name a
    // folder that no longer exists, because it is not used to start anything.
    const std::optional<QString> folder =
        found.workingDirectory ? found.workingDirectory : projectPath ? projectPath : found.rolloutCwd;
    // Started after the search and the plan, so the duration covers the run and the upload of its
    // last rows.
    QElapsedTimer elapsed;
    elapsed.start();
    const CodexResumeRun run = co_await runCodexResume(commandId, sessionId, found, *codex, prompt, folder);
    if (!alive)
        co_return;
    const qint64 durationMs = elapsed.elapsed();
    // Tested before the exit status, which says nothing about a child that did not start.
    if (run.launchError) {
        realtimeLog(QStringLiteral("Codex resume launch failed: ") + *run.launchError);
        co_await failRemoteCommand(commandId, QStringLiteral("Process launch failed: ") + *run.launchError, std::nullopt);
        co_return;
    }
    if (run.exitStatus == 0) {
        const std::optional<QString> directory = found.workingDirectory ? found.workingDirectory : projectPath;
        auto readRollout = [sessionId, rollout = found.rolloutPath, directory, rolloutCwd = found.rolloutCwd] {
            // The time is taken when the reading begins, not when the lambda is made.
            return codexResumeCompletedConversation(sessionId, rollout, directory, rolloutCwd,
                                                    QDateTime::currentDateTimeUtc());
        };
        const std::optional<ConversationReader::ConversationInfo> conversation =
            co_await inBackground(std::move(readRollout));
        if (!alive)
            co_return;
        // The session is marked before the command is completed, so the command is not reported as
        // done ahead of its session. A missing conversation does not stop either step.
        co_await markInlineRemotePromptCompleted(sessionId, directory ? directory : found.rolloutCwd, conversation);
        if (!alive)
            co_return;
        co_await completeRemoteCommand(commandId, QStringLiteral("Prompt sent via Codex resume"), durationMs);
        co_return;
    }
    const QString output = QString::fromUtf8(run.output).trimmed();
    // A timeout is named first, because the partial output of a stopped child would hide the
    // cause. Otherwise the output itself is the message, and with none, status 2 gives "Codex
    // resume exit code 2".
    const QString message = run.timedOut        ? QStringLiteral("Codex resume timed out")
                            : !output.isEmpty() ? output
                                                : QStringLiteral("Codex resume exit code %1").arg(run.exitStatus);
    const QString shortened = TextUtil::firstCharacters(message, kFailureTextLength);
    realtimeLog(QStringLiteral("Codex resume failed exit=%1 message=").arg(run.exitStatus) + shortened);
    co_await failRemoteCommand(commandId, shortened, durationMs);
}

// Builds the finished state of the session from its rollout, which holds the answer in a
// structured form that the terminal output lacks. Without an existing rollout file there is no
// conversation to report.
std::optional<ConversationReader::ConversationInfo> BackendMirror::codexResumeCompletedConversation(
    const QString& sessionId, const std::optional<QString>& rolloutPath, const std::optional<QString>& directory,
    const std::optional<QString>& rolloutCwd, const QDateTime& now)
{
    if (!rolloutPath || !QFileInfo::exists(*rolloutPath))
        return std::nullopt;
    const ConversationReader::CodexMessageState parsed = ConversationReader::parseCodexMessages(*rolloutPath, now);
    QString projectPath;
    // The first folder that is not blank wins, starting with the one from the messages. With a
    // blank one there and "/work" as the directory, the result is /work; if all three are blank,
    // it stays empty.
    for (const auto& candidate : {parsed.cwd, directory, rolloutCwd}) {
        if (const auto trimmed = trimmedOrNone(candidate)) {
            projectPath = *trimmed;
            break;
        }
    }
    // Git is not asked about an empty path, and the fields then keep their defaults.
    const ConversationReader::GitInfo git =
        projectPath.isEmpty() ? ConversationReader::GitInfo{} : ConversationReader::gitBranchInfo(projectPath);
    const QDateTime modified = QFileInfo(*rolloutPath).lastModified();
    // The state is completed for an aborted turn too, since the run itself is over; the last
    // message type tells "cancelled" from "done".
    return ConversationReader::ConversationInfo{
        .projectName = ConversationReader::projectDisplayName(projectPath),
        .projectPath = projectPath,
        .lastUserMessage = parsed.user,
        // An aborted turn's partial answer is no answer.
        .lastAssistantMessage = parsed.wasCancelled ? std::nullopt : parsed.assistant,
        .sessionFile = *rolloutPath,
        .sessionId = sessionId,
        .lastModified = modified.isValid() ? modified : now,
        .isWorktree = git.isWorktree,
        .worktreeName = git.worktreeName,
        .branchName = git.branchName,
        .state = ConversationReader::SessionState::completed,
        .agentType = ConversationReader::AgentType::codex,
        .lastMsgType = parsed.wasCancelled ? QStringLiteral("cancelled") : QStringLiteral("done"),
        .lastUserMessageTime = parsed.lastUserMessageTime,
        .originator = parsed.originator,
        .codexParentSessionId = ConversationReader::parseCodexSessionMeta(*rolloutPath).parentSessionId,
        .inputTokens = parsed.inputTokens,
        .outputTokens = parsed.outputTokens,
        .cacheReadTokens = parsed.cachedInputTokens,
        .modelName = parsed.modelName,
        .contextWindowSize = parsed.contextWindowSize,
        .completedAt = now,
    };
}

// Starts the child on a background thread and returns when it has ended and its last rows were
// uploaded. The callbacks connect two threads: they fill the registry directly but hand the stream
// over through queued calls, so the stream is touched on the facade's thread alone.
QCoro::Task<BackendMirror::CodexResumeRun> BackendMirror::runCodexResume(QString commandId, QString sessionId,
                                                                               CodexResumePlan plan, QString codex,
                                                                               QString prompt,
                                                                               std::optional<QString> folder)
{
    // Shared, because queued calls keep using it and may run after this coroutine has moved on.
    auto stream = std::make_shared<CodexResumeStream>();
    stream->sessionId = sessionId;
    if (d->m_client)
        stream->rows = std::make_shared<CodexResponseChunkRows>(commandId);
    const PseudoTerminalProcess::Launch launch{.program = codex,
                                               .arguments = plan.arguments,
                                               .workingDirectory = plan.workingDirectory,
                                               .environment = plan.environment};
    const QPointer<BackendMirror> self(this);
    const std::shared_ptr<CodexResumePTYRegistry> registry = d->m_codexResumePTYs;
    // A pointer to a pointer, because the callbacks copy what they capture. The started callback
    // sets the inner pointer and the ending callback sees the same one.
    auto session = std::make_shared<std::shared_ptr<CodexResumePTYSession>>();  // the run's, on its thread
    const auto started = [=, this](const PseudoTerminalProcess& process) {
        // Without a device name a made-up one with the session id is used, so logs and the host
        // still have a name to refer to.
        const QString slave = process.slaveName().isEmpty()
                                  ? QStringLiteral("vestibrook-codex-resume-pty-") + sessionId
                                  : process.slaveName();
        *session = std::make_shared<CodexResumePTYSession>(sessionId, plan.resolvedId, slave, process.processId(),
                                                           process.masterFd(), QDateTime::currentDateTimeUtc());
        registry->add(*session);
        realtimeLog(QStringLiteral("codex resume hidden PTY started sid=") + sessionId + QStringLiteral(" slave=") + slave);
        // Queued before any output of the child. Qt delivers queued calls from one thread to one
        // receiver in order, so the screen buffer is in place when the first bytes are handled.
        QMetaObject::invokeMethod(this, [stream, opened = *session] { stream->session = opened; }, Qt::QueuedConnection);
        // Cut to 200 characters first and trimmed afterwards. A prompt that is blank within that
        // length causes no notice.
        const QString preview = TextUtil::firstCharacters(prompt, kPreviewLength).trimmed();
        if (!preview.isEmpty())
            notifyRemotePromptDispatched(sessionId, preview, folder);
    };
    const auto output = [=, this](const QByteArray& bytes) {
        // The bytes are captured by value, as the callback has returned by the time they are
        // handled.
        QMetaObject::invokeMethod(this, [this, stream, bytes] { takeCodexResumeOutput(stream, bytes); },
                                  Qt::QueuedConnection);
    };
    const auto ending = [=] {
        // Before the master side closes, so no decision is typed into a descriptor reused since.
        registry->remove(*session);
        realtimeLog(QStringLiteral("codex resume hidden PTY ended sid=") + sessionId + QStringLiteral(" slave=") +
                    (*session)->slaveName);
    };
    const std::chrono::milliseconds limit = codexResumeLimit;
    auto runIt = [launch, limit, started, output, ending] {
        return PseudoTerminalProcess::run(launch, limit, started, output, ending);
    };
    PseudoTerminalProcess::Run ran = co_await inBackground(std::move(runIt));
    CodexResumeRun run;
    static_cast<PseudoTerminalProcess::Run&>(run) = std::move(ran);
    // Without the facade there is no client to upload to. The result is still returned, and the
    // caller makes its own check.
    if (!self)
        co_return run;
    if (stream->rows) {
        // Takes the last line even if the child ended without a line break.
        stream->rows->appendOutputLine(stream->lines.finish());
        // Awaited here, unlike the uploads during the run, so the caller writes the command's
        // outcome after this attempt to send the last rows.
        co_await stream->rows->upload(*d->m_client);
    }
    co_return run;
}

// Handles one piece of output on the facade's thread. The screen is updated first and
// independently of the rows, so approvals work without a backend client too.
void BackendMirror::takeCodexResumeOutput(const std::shared_ptr<CodexResumeStream>& stream, const QByteArray& bytes)
{
    // The buffer is what a decision is checked against, whoever else watches the screen.
    if (stream->session) {
        const QString screen = stream->session->appendOutput(bytes);
        // The host is given the screen text that appendOutput returns, not the raw piece.
        d->m_host->codexResumeScreenChanged(stream->sessionId, stream->session->slaveName, screen, now());
    }
    if (!stream->rows)
        return;
    // One piece can complete several lines or none; in the latter case the upload below still runs
    // for rows that are pending from before.
    for (const QString& line : stream->lines.feed(bytes))
        stream->rows->appendOutputLine(line);
    uploadChunkRows(stream->rows);
}

// Starts an upload and does not wait for it, so handling output is not held up by the network.
void BackendMirror::uploadChunkRows(const std::shared_ptr<CodexResponseChunkRows>& rows)
{
    if (!d->m_client || rows->pendingCount() == 0)
        return;
    // The lambda captures nothing on purpose. Its parameters are copied into the coroutine and
    // live as long as it does, whereas captures would be destroyed with the temporary lambda at
    // the first wait.
    [](std::shared_ptr<CodexResponseChunkRows> rows, QPointer<BackendClient> client) -> QCoro::Task<> {
        if (client)
            co_await rows->upload(*client);
    }(rows, d->m_client);
}

std::shared_ptr<CodexResumePTYSession> BackendMirror::codexResumePTYSession(const QString& id) const
{
    return d->m_codexResumePTYs->find(id);
}
