/*
 * Runs `codex exec resume` for a phone prompt in a hidden pseudo-terminal and reports how it
 * ended. A job finds the binary and builds its plan in the background, then runs the child there;
 * the child's output is posted back to the main thread, where it feeds the screen text and the
 * response chunks. While the child runs, its terminal is in a registry shared with the decision
 * code, which types approval keys into it. A job can vanish during a wait, so it checks a QPointer
 * to itself before it touches its members again.
 */
#include "backend/CodexResumes.h"

#include "agents/CodexAppServerProcess.h"
#include "agents/CodexOutputLines.h"
#include "backend/BackendClient.h"
#include "backend/CodexRemoteSessions.h"
#include "backend/CodexResponseChunks.h"
#include "backend/MirrorHost.h"
#include "backend/SessionRowMirror.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/ProcessTable.h"
#include "platform/PseudoTerminalProcess.h"
#include "platform/SerialQueue.h"
#include "platform/TextUtil.h"
#include "session/CodexPromptGrammar.h"
#include "session/DecisionKeystrokes.h"
#include "session/ScreenText.h"
#include "shared/ReasoningEffort.h"
#include "terminal/SessionFiles.h"
#include "transcripts/ProjectIdentity.h"
#include "transcripts/codex/CodexApprovals.h"
#include "transcripts/codex/CodexRollouts.h"
#include "usage/UsageHttp.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <csignal>

namespace {

constexpr int kFailureTextLength = 500;
// Cuts only the preview given to the host; the child gets the whole prompt.
constexpr int kPreviewLength = 200;

// Treats an absent text and one of nothing but whitespace alike, so callers can fall through to
// their next candidate. " /a " gives "/a".
std::optional<QString> trimmedOrNone(const std::optional<QString>& text)
{
    if (!text || text->trimmed().isEmpty())
        return std::nullopt;
    return text->trimmed();
}

bool isProcessRunning(pid_t processId)
{
    const std::optional<ProcessInfo> process = ProcessTable::system()->process(processId);
    // A zombie has ended but stays in the process table until its parent collects it, so being
    // listed is not enough.
    return process && !process->isZombie;
}

}  // namespace

/// What a resume needs of the machine, found off the main thread before the child starts.
struct CodexResumeJob::Plan {
    // The id Codex is called with. The id in the request, which may differ, stays the one used
    // towards the phone, the host and the log.
    QString resolvedId;
    std::optional<QString> rolloutPath;
    std::optional<QString> rolloutCwd;
    std::optional<QString> workingDirectory;
    QStringList arguments;
    QProcessEnvironment environment;

    static Plan make(const CodexResumeJob::Request& request, const QString& codex)
    {
        const auto resolution =
            SessionFiles::resolveCodexSession(request.sessionId, [](const QString& line) { Log::realtime(line); });
        Plan plan{.resolvedId = resolution.sessionId,
                  .rolloutPath = resolution.rolloutPath,
                  .rolloutCwd = resolution.cwd,
                  .workingDirectory = std::nullopt,
                  .arguments = CodexResumes::arguments(resolution.sessionId, request.prompt, request.model,
                                                       request.effort),
                  .environment = {}};
        // The child can only start in a folder that exists, so the first candidate found on disk
        // wins: a request for "/old" that is gone gives way to an existing "/new" from the
        // rollout. With neither, the working directory stays unset.
        for (const auto& candidate : {trimmedOrNone(request.projectPath), trimmedOrNone(resolution.cwd)}) {
            if (candidate && QFileInfo::exists(*candidate)) {
                plan.workingDirectory = QDir::cleanPath(*candidate);
                break;
            }
        }
        QProcessEnvironment environment = CodexAppServerProcess::codexChildEnvironment(
            {QFileInfo(codex).absolutePath()}, plan.workingDirectory, QProcessEnvironment::systemEnvironment());
        for (const auto& [key, value] : {std::pair(QStringLiteral("TERM"), QStringLiteral("xterm-256color")),
                                         std::pair(QStringLiteral("COLUMNS"), QStringLiteral("120")),
                                         std::pair(QStringLiteral("LINES"), QStringLiteral("40"))}) {
            // Fills gaps only: an environment that already has COLUMNS=200 keeps it and gets just
            // the missing ones of the three.
            if (!environment.contains(key))
                environment.insert(key, value);
        }
        plan.environment = environment;
        return plan;
    }
};

/// The output of one resume on its way to the phone and the session's screen; main thread.
struct CodexResumeJob::Stream {
    // Empty until the step posted by the started callback has run; takeOutput() leaves out the
    // screen part until then.
    std::shared_ptr<CodexResumePTYSession> session{};
    CodexOutputLines lines{};
    std::shared_ptr<CodexResponseChunkRows> rows{};  ///< none without a backend
};

CodexResumeJob::CodexResumeJob(Request request, CodexResumes& owner)
    : RemoteJobOf(&owner), m_request(std::move(request)), m_owner(owner)
{
}

CodexResumeJob::~CodexResumeJob()
{
    // Inside a destructor a virtual call resolves to this class's own version, which is the one
    // that knows the child.
    stopWork();
}

void CodexResumeJob::start()
{
    (void)run();
}

void CodexResumeJob::stopWork()
{
    // Zero means that no child runs. The test matters because kill() with process id 0 would
    // signal this application's own process group.
    if (const pid_t child = m_child->load(); child > 0)
        ::kill(child, SIGTERM);
}

QCoro::Task<> CodexResumeJob::run()
{
    const QPointer<CodexResumeJob> self(this);
    // A copy in the coroutine's frame, so the request can still be read after a wait and copied
    // into the background work without going through the job.
    const Request request = m_request;
    // The capture copies the shared pointer out of the owner's slot, so the background search
    // keeps its host alive even if the slot is changed meanwhile.
    auto find = [host = m_owner.m_host, tty = request.tty] { return host->findCodexBinary(tty); };
    const std::optional<QString> codex = co_await inBackground(std::move(find));
    if (!self || !goesOn())
        co_return;
    if (!codex) {
        Log::realtime(CodexRemoteSessions::missingMessage());
        m_owner.m_sessions.notifyMissing(QStringLiteral("resumeCodexSessionWithPrompt"));
        emitResult({.completed = false, .text = CodexRemoteSessions::missingMessage()});
        co_return;
    }
    auto plan = [request, codex = *codex] { return Plan::make(request, codex); };
    const Plan found = co_await inBackground(std::move(plan));
    if (!self || !goesOn())
        co_return;
    Log::realtime(QStringLiteral("codex app-server resume skipped sid=") + request.sessionId +
                (found.workingDirectory ? QStringLiteral(" reason=hiddenPTYRequiredForApprovals")
                                        : QStringLiteral(" reason=noProjectPath")));
    // Relies on arguments() putting the prompt last. An argument added after it there would bring
    // the prompt into the log.
    const QStringList shown = found.arguments.mid(0, found.arguments.size() - 1);  // never the prompt
    Log::realtime(QStringLiteral("codex resume fallback: ") + *codex + u' ' + shown.join(u' ') + QStringLiteral(" cwd=") +
                found.workingDirectory.value_or(QStringLiteral("nil")) + QStringLiteral(" ..."));
    // Names the session's folder for the host and, unlike the working directory, need not exist on
    // disk. If the request says "/old", which is gone, and the rollout has no usable folder, the
    // child starts without a working directory but the folder is still "/old".
    const std::optional<QString> folder =
        found.workingDirectory ? found.workingDirectory : request.projectPath ? request.projectPath : found.rolloutCwd;
    std::optional<CodexResumeOutcome> outcome = co_await runChild(found, *codex, folder);
    if (self && outcome)
        emitResult(std::move(*outcome));
}

// Returns nothing when the job was dropped or stopped during a wait, and run() then emits no
// result. Otherwise the outcome is a failed launch, a failed run or a completion. The three
// callbacks below belong to the background run and reach the job only through steps posted to the
// main thread.
QCoro::Task<std::optional<CodexResumeOutcome>> CodexResumeJob::runChild(Plan plan, QString codex,
                                                                        std::optional<QString> folder)
{
    const QPointer<CodexResumeJob> self(this);
    const Request request = m_request;
    // Shared with the posted steps, which may still be queued when this coroutine has ended.
    auto stream = std::make_shared<Stream>();
    if (m_owner.m_client)
        stream->rows = std::make_shared<CodexResponseChunkRows>(request.commandId);
    const PseudoTerminalProcess::Launch launch{.program = codex,
                                               .arguments = plan.arguments,
                                               .workingDirectory = plan.workingDirectory,
                                               .environment = plan.environment};
    // Local copies for the callbacks, which capture by value and may outlast the job: on the
    // background thread they must not reach the owner or the members through `this`.
    const std::shared_ptr<CodexResumePTYRegistry> registry = m_owner.m_terminals;
    const std::shared_ptr<MirrorHost> host = m_owner.m_host;
    const auto child = m_child;
    // A pointer to a pointer, because the session is only created once the child has started. The
    // callbacks hold copies of the outer pointer, so what the started callback stores is what the
    // ending callback later removes.
    auto session = std::make_shared<std::shared_ptr<CodexResumePTYSession>>();  // the run's, on its thread
    const auto started = [=](const PseudoTerminalProcess& process) {
        const QString& sid = request.sessionId;
        const QString slave = process.slaveName().isEmpty() ? QStringLiteral("vestibrook-codex-resume-pty-") + sid
                                                            : process.slaveName();
        *session = std::make_shared<CodexResumePTYSession>(sid, plan.resolvedId, slave, process.processId(),
                                                           process.masterFd(), QDateTime::currentDateTimeUtc());
        // From here stopWork() can end the child, and after the next line deliverDecision() can
        // find its terminal.
        child->store(process.processId());
        registry->add(*session);
        Log::realtime(QStringLiteral("codex resume hidden PTY started sid=") + sid + QStringLiteral(" slave=") + slave);
        const QString preview = TextUtil::firstCharacters(request.prompt, kPreviewLength).trimmed();
        // The stream belongs to the main thread, so the session is handed over in a posted step
        // instead of being set here. The host hears of the prompt only now that the child has
        // started, so a failed launch is not announced as a dispatched prompt.
        MainQueue::post([self, stream, opened = *session, host, sid, preview, folder] {
            if (!self)
                return;
            stream->session = opened;
            if (!preview.isEmpty())
                host->remotePromptDispatched(sid, preview, folder);
        });
    };
    const auto output = [=](const QByteArray& bytes) {
        MainQueue::post([self, stream, bytes] {
            if (self)
                self->takeOutput(stream, bytes);
        });
    };
    const auto ending = [=] {
        // Before the master side closes, so no decision is typed into a descriptor reused since.
        registry->remove(*session);
        // A later stopWork() then finds 0 and signals nothing, rather than a process id the system
        // may have given to another process.
        child->store(0);
        Log::realtime(QStringLiteral("codex resume hidden PTY ended sid=") + request.sessionId +
                    QStringLiteral(" slave=") + (*session)->slaveName);
    };
    const std::chrono::milliseconds limit = m_owner.limit;
    auto runIt = [launch, limit, started, output, ending] {
        return PseudoTerminalProcess::run(launch, limit, started, output, ending);
    };
    // The measured time starts before the background work is queued, so it includes any wait for a
    // thread.
    QElapsedTimer elapsed;
    elapsed.start();
    const PseudoTerminalProcess::Run ran = co_await inBackground(std::move(runIt));
    if (!self || !goesOn())
        co_return std::nullopt;
    const qint64 durationMs = elapsed.elapsed();
    if (stream->rows) {
        // The last output may lack a line break, so what the splitter still holds is taken as a
        // final line. If nothing is left, the blank line adds no row.
        stream->rows->appendOutputLine(stream->lines.finish());
        // If an upload begun by takeOutput() is still under way, this call returns at once and
        // that one takes the added rows along in its next batch.
        co_await CodexResponseChunkRows::upload(stream->rows, m_owner.m_client);
        if (!self || !goesOn())
            co_return std::nullopt;
    }
    // Checked first, since the exit status says nothing about a child that never started. This
    // outcome carries no duration.
    if (ran.launchError) {
        Log::realtime(QStringLiteral("Codex resume launch failed: ") + *ran.launchError);
        co_return CodexResumeOutcome{.completed = false, .text = QStringLiteral("Process launch failed: ") + *ran.launchError};
    }
    if (ran.exitStatus == 0) {
        CodexResumeOutcome done = co_await completion(plan, durationMs);
        if (!self || !goesOn())
            co_return std::nullopt;
        co_return done;
    }
    const QString text = QString::fromUtf8(ran.output).trimmed();
    // The first reason that applies is used: the timeout, then the child's own output, then the
    // bare status. A child that exits with 2 and prints nothing gives "Codex resume exit code 2".
    const QString message = ran.timedOut        ? QStringLiteral("Codex resume timed out")
                            : !text.isEmpty() ? text
                                                : QStringLiteral("Codex resume exit code %1").arg(ran.exitStatus);
    const QString shortened = TextUtil::firstCharacters(message, kFailureTextLength);
    Log::realtime(QStringLiteral("Codex resume failed exit=%1 message=").arg(ran.exitStatus) + shortened);
    co_return CodexResumeOutcome{.completed = false, .text = shortened, .durationMs = durationMs};
}

QCoro::Task<CodexResumeOutcome> CodexResumeJob::completion(const Plan& plan, qint64 durationMs)
{
    const Request& request = m_request;
    const std::optional<QString> directory = plan.workingDirectory ? plan.workingDirectory : request.projectPath;
    // Captures copies rather than `this` or the plan, since the lambda runs on another thread.
    auto readRollout = [sessionId = request.sessionId, rollout = plan.rolloutPath, directory,
                        rolloutCwd = plan.rolloutCwd] {
        return CodexResumes::completedConversation(sessionId, rollout, directory, rolloutCwd,
                                                   QDateTime::currentDateTimeUtc());
    };
    CodexResumeOutcome done{.completed = true,
                            .text = QStringLiteral("Prompt sent via Codex resume"),
                            .durationMs = durationMs,
                            .folder = directory ? directory : plan.rolloutCwd};
    // The job may be gone after this wait, so only locals are used from here on; the caller does
    // the check. Without a readable rollout the outcome is still completed, just with no
    // conversation.
    done.conversation = co_await inBackground(std::move(readRollout));
    co_return done;
}

void CodexResumeJob::takeOutput(const std::shared_ptr<Stream>& stream, const QByteArray& bytes)
{
    // The buffer is what a decision is checked against, whoever else watches the screen.
    if (stream->session) {
        const QString screen = stream->session->appendOutput(bytes);
        m_owner.m_host->codexResumeScreenChanged(m_request.sessionId, stream->session->slaveName, screen,
                                                 m_owner.m_clock.now());
    }
    if (!stream->rows)
        return;
    for (const QString& line : stream->lines.feed(bytes))
        stream->rows->appendOutputLine(line);
    // Rows left over from a failed insert count as pending too, so the next output sends them
    // again, ahead of the newer ones.
    if (stream->rows->pendingCount() > 0)
        (void)CodexResponseChunkRows::upload(stream->rows, m_owner.m_client);
}

// ── The owner ────────────────────────────────────────────────────────────────────────────────

CodexResumes::CodexResumes(const std::shared_ptr<MirrorHost>& host, BackendClient* client, const Clock& clock,
                           CodexRemoteSessions& sessions, const SessionRowMirror& sessionRows, QObject* parent)
    : QObject(parent),
      m_host(host),
      m_client(client),
      m_clock(clock),
      m_sessions(sessions),
      m_sessionRows(sessionRows)
{
}

CodexResumeJob* CodexResumes::start(CodexResumeJob::Request request)
{
    auto* job = new CodexResumeJob(std::move(request), *this);
    job->start();
    return job;
}

std::shared_ptr<CodexResumePTYSession> CodexResumes::session(const QString& id) const
{
    return m_terminals->find(id);
}

// With session "abc", prompt "-fix it", model " m1 " and no effort the result is: exec, resume,
// --skip-git-repo-check, --json, --model=m1, --, abc, "-fix it". The prompt has to stay last,
// because run() cuts the last element off before it logs the command.
QStringList CodexResumes::arguments(const QString& resolvedId, const QString& prompt,
                                    const std::optional<QString>& model, const std::optional<QString>& effort)
{
    QStringList arguments{QStringLiteral("exec"), QStringLiteral("resume"), QStringLiteral("--skip-git-repo-check"),
                          QStringLiteral("--json")};
    // One word each: a model that starts with "-" stays the option's value.
    if (const auto trimmedModel = trimmedOrNone(model))
        arguments << QStringLiteral("--model=") + *trimmedModel;
    // The quotes are part of the argument, so that Codex's configuration parser reads the value as
    // a string. An effort that is not requestable adds nothing, which leaves the choice to Codex.
    if (const auto requestable = ReasoningEffort::requestableReasoningEffort(effort))
        arguments << QStringLiteral("-c") << QStringLiteral("model_reasoning_effort=\"%1\"").arg(*requestable);
    // After "--" the session id and the phone's prompt are never read as options.
    arguments << QStringLiteral("--") << resolvedId << prompt;
    return arguments;
}

std::optional<ConversationReader::ConversationInfo> CodexResumes::completedConversation(
    const QString& sessionId, const std::optional<QString>& rolloutPath, const std::optional<QString>& directory,
    const std::optional<QString>& rolloutCwd, const QDateTime& now)
{
    if (!rolloutPath || !QFileInfo::exists(*rolloutPath))
        return std::nullopt;
    const ConversationReader::CodexMessageState parsed = ConversationReader::parseCodexMessages(*rolloutPath, now);
    QString projectPath;
    // The folder recorded in the parsed messages comes first, then the one the resume used, then
    // the one found when the session was resolved. Blank ones are passed over, and with none left
    // the path stays empty and Git is not asked.
    for (const auto& candidate : {parsed.cwd, directory, rolloutCwd}) {
        if (const auto trimmed = trimmedOrNone(candidate)) {
            projectPath = *trimmed;
            break;
        }
    }
    const ConversationReader::GitInfo git =
        projectPath.isEmpty() ? ConversationReader::GitInfo{} : ConversationReader::gitBranchInfo(projectPath);
    const QDateTime modified = QFileInfo(*rolloutPath).lastModified();
    // Carries the id from the phone's request, not the resolved one, together with the state the
    // rollout was left in. `now` serves as the completion time, and also as the modification time
    // if the file no longer gives one.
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

bool CodexResumes::showsPrompt(const CodexResumePTYSession& session, const QString& tool,
                               const QString& description) const
{
    const QString text = session.outputText();
    if (text.trimmed().isEmpty())
        return false;
    // The buffer keeps earlier prompts too: only the last one, still unanswered, counts.
    if (tool == QLatin1String("Bash"))
        return codexPTYShowsBashPrompt(text, normalizedPermissionCommand(description));
    // The project path comes from the session's committed row. Without such a row the screen is
    // still parsed, only with no path.
    const std::optional<SessionRow> uploaded = m_sessionRows.committed(session.sessionId);
    const std::optional<QString> projectPath = uploaded ? uploaded->projectPath : std::nullopt;
    const auto prompts = ConversationReader::detectCodexScreenApproval(text, session.sessionId, projectPath);
    return std::any_of(prompts.begin(), prompts.end(), [&](const auto& prompt) {
        return ConversationReader::codexScreenApprovalMatches(prompt, tool, description);
    });
}

bool CodexResumes::deliverDecision(const QString& sessionId, const QString& decision, const QString& tool,
                                   const QString& description)
{
    // The shared pointer keeps the session object alive through this call, even if the run ends
    // and takes it out of the registry meanwhile.
    const std::shared_ptr<CodexResumePTYSession> running = session(sessionId);
    if (!running || !isProcessRunning(running->processId))
        return false;
    // Keys typed after the prompt went would land in whatever Codex shows next.
    if (!showsPrompt(*running, tool, description)) {
        Log::realtime(QStringLiteral("codex resume PTY decision refused; prompt not visible sid=") + sessionId +
                    QStringLiteral(" tool=") + tool);
        return false;
    }
    // The keys depend on the tool and its description as well as on the decision. The result tells
    // only whether they were written to the terminal, not what Codex made of them.
    const bool written = running->write(remoteDecisionKeystrokes(tool, description, decision));
    Log::realtime(QStringLiteral("codex resume PTY decision sid=") + sessionId + QStringLiteral(" tool=") + tool +
                QStringLiteral(" decision=") + decision + QStringLiteral(" delivered=") +
                (written ? QStringLiteral("1") : QStringLiteral("0")));
    return written;
}
