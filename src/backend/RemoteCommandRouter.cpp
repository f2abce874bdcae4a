/*
 * Carries the phone's commands from the realtime channel, the timed poll and the queue through
 * `process`: account and id checks, deferral behind a permission card, admission, then `route`.
 * `route` fails expired commands, leaves those for another device, claims the row and picks a
 * handler or prompt delivery. When it returns, `drainQueued` frees the session and starts its next
 * command. Cancelled rows take their own path through `handleCancellation`. A coroutine can
 * outlive the router, so after a wait a `QPointer` is tested before members are used again.
 */
#include "backend/RemoteCommandRouter.h"

#include "agents/CodexRemoteControl.h"
#include "backend/AccountLink.h"
#include "backend/BackendClient.h"
#include "backend/BackendQuery.h"
#include "backend/CodexLaunchJob.h"
#include "backend/FolderListing.h"
#include "backend/LiveStatusSync.h"
#include "backend/MirrorHost.h"
#include "backend/PermissionPublisher.h"
#include "backend/ProjectSessionsLoader.h"
#include "backend/PromptDeliveryJob.h"
#include "backend/RealtimeClient.h"
#include "backend/RealtimeSubscriptions.h"
#include "backend/RemoteCommandPoll.h"
#include "backend/RemoteCommandRoutes.h"
#include "backend/RemoteCommandRows.h"
#include "backend/RemoteModeSync.h"
#include "backend/TerminalCommands.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "shared/PermissionDedup.h"
#include "terminal/QuestionAnswerPlan.h"
#include "usage/UsageHttp.h"

#include <QFuture>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPromise>

#include <QCoroFuture>

namespace {

const QString kRemoteCommands = QStringLiteral("remote_commands");
const QString kEscInjected = QStringLiteral("ESC injected");
constexpr qint64 kPermissionDeferralMs = 60'000;
constexpr int kPollLimit = 10;
constexpr int kSweepLimit = 5;

/// Ids name filters and log lines: only the characters an id is made of.
bool isUsableId(const QString& id)
{
    return !id.isEmpty() && PermissionDedup::isSafeSessionPart(id);
}

QString orNil(const std::optional<QString>& text)
{
    return text.value_or(QStringLiteral("nil"));
}

}  // namespace

RemoteCommandRouter::RemoteCommandRouter(Services services, QObject* parent)
    : QObject(parent), m_services(std::move(services))
{
}

RemoteCommandRouter::~RemoteCommandRouter() = default;

// ── Callbacks to the controller, always on the main thread ──────────────────────────────────

void RemoteCommandRouter::notifyInterrupt(const QString& sessionId, const std::optional<QString>& projectPath)
{
    // The host is called from a later turn of the event loop, and the call is dropped if the
    // router is destroyed first. The values are captured by copy because the caller's may be gone
    // by then.
    QMetaObject::invokeMethod(
        this, [this, sessionId, projectPath] { m_services.host->remoteInterrupted(sessionId, projectPath); },
        Qt::QueuedConnection);
}

void RemoteCommandRouter::notifyPromptDispatched(const QString& sessionId, const QString& text,
                                                    const std::optional<QString>& projectPath)
{
    QMetaObject::invokeMethod(
        this, [this, sessionId, text, projectPath] { m_services.host->remotePromptDispatched(sessionId, text, projectPath); },
        Qt::QueuedConnection);
}

// ── Guard, queue and router ──────────────────────────────────────────────────────────────────

bool RemoteCommandRouter::isForThisDevice(const QJsonObject& row) const
{
    // The account is read afresh for each row, so rows of an earlier account are refused. A row
    // without a device id is open to any computer of the account; one with an id must name this
    // computer.
    const std::optional<QString> userId = m_services.parts.account.writableAccount();
    const QJsonValue owner = row.value(QLatin1String("user_id"));
    const QJsonValue device = row.value(QLatin1String("device_id"));
    return userId && owner.isString() && owner.toString() == *userId &&
           (device.isUndefined() || device.isNull() || device.toString() == m_services.parts.deviceId);
}

bool RemoteCommandRouter::deferBehindPermission(const RemotePromptCommand& command, const QString& source)
{
    // Commands of another mode, such as an interrupt, and answers to a question pass while a card
    // is shown.
    if (command.executionMode != QLatin1String("inject") || QuestionAnswerPlan::isQuestionAnswerCommand(command.prompt))
        return false;
    const QDateTime at = m_services.parts.clock.now();
    const std::optional<QDateTime> presented = m_services.permissions.presentedAt(command.sessionId);
    // `hold` stands last because it changes the queue: the command goes in only after the other
    // tests agree. A card shown 59 999 ms ago defers it, one shown 60 000 ms ago no longer does.
    // When `hold` refuses because the command already runs, the result false sends it on to
    // `admit`, which reports the duplicate.
    if (!presented || presented->msecsTo(at) >= kPermissionDeferralMs || !m_queue.hold(command))
        return false;
    Log::realtime(source + QStringLiteral(" deferring remote command id=") + command.commandId +
                  QStringLiteral(" reason=permission-pending session=") + command.sessionId);
    return true;
}

QCoro::Task<> RemoteCommandRouter::process(RemotePromptCommand command, QString source)
{
    if (!m_services.parts.account.writableAccount()) {
        Log::realtime(source + QStringLiteral(" remote command ignored: not paired id=") + command.commandId);
        co_return;
    }
    if (!isUsableId(command.commandId) || !isUsableId(command.sessionId)) {
        Log::realtime(source + QStringLiteral(" remote command ignored: unusable id"));
        // Ignored ids become part of the poll's filter, so a malformed command id is not
        // remembered. A good command id with a bad session id is.
        if (isUsableId(command.commandId))
            m_queue.ignore(command.commandId);
        co_return;
    }
    if (deferBehindPermission(command, source))
        co_return;
    // From admission until `drainQueued`, the command id and its session are marked as running.
    // Each way out of `route`, failures included, must come back to this method, or the session
    // would stay blocked.
    switch (m_queue.admit(command)) {
    case RemoteCommandQueue::Admission::duplicate:
        Log::realtime(source + QStringLiteral(" skip duplicate remote command id=") + command.commandId +
                      QStringLiteral(" session=") + command.sessionId);
        co_return;
    case RemoteCommandQueue::Admission::queued:
        Log::realtime(source + QStringLiteral(" queued remote command id=") + command.commandId +
                      QStringLiteral(" behind active session=") + command.sessionId);
        co_return;
    case RemoteCommandQueue::Admission::admitted:
        break;
    }
    Log::realtime(source + QStringLiteral(" remote command: id=") + command.commandId + QStringLiteral(" session=") +
                  command.sessionId + QStringLiteral(" mode=") + command.executionMode);
    const QPointer<RemoteCommandRouter> alive(this);
    co_await route(command, source);
    if (alive)
        drainQueued(command.commandId, command.sessionId, source);
}

QCoro::Task<> RemoteCommandRouter::route(RemotePromptCommand command, QString source)
{
    const QPointer<RemoteCommandRouter> alive(this);
    // Checked here rather than at intake, so time spent in the queue counts: a prompt 30 s old
    // when it was held and drained 100 s later is 130 s old and fails. Its row is failed without
    // being marked as running first.
    if (const std::optional<QString> expired = command.expiryError(m_services.parts.clock.now())) {
        Log::realtime(source + QStringLiteral(" expiring stale remote command id=") + command.commandId +
                      QStringLiteral(" session=") + command.sessionId);
        co_await m_services.rows.fail(command.commandId, *expired, std::nullopt);
        co_return;
    }
    const QString& mode = command.executionMode;
    // The row stays pending for the computer it is meant for; remembering the id keeps this one's
    // polls from fetching it again.
    const auto ignore = [&](const QString& line) {
        Log::realtime(source + line);
        m_queue.ignore(command.commandId);
    };
    // Commands that address this computer rather than a session name it in their session id.
    if (mode == QLatin1String("browse_folders") && command.sessionId != QStringLiteral("folder-browser-") + m_services.parts.deviceId) {
        ignore(QStringLiteral(" folder browse ignored for other device session=") + command.sessionId);
        co_return;
    }
    if (mode == QLatin1String("load_project_sessions") &&
        command.sessionId != QStringLiteral("project-session-loader-") + m_services.parts.deviceId) {
        ignore(QStringLiteral(" project session load ignored for other device session=") + command.sessionId);
        co_return;
    }
    using Handler = QCoro::Task<> (*)(RemoteCommandRouter&, RemotePromptCommand);
    // The handlers capture nothing, which lets them be plain function pointers in one static
    // table; the router comes in as an argument instead.
    static const QHash<QString, Handler> handlers{
        {QStringLiteral("interrupt"),
         [](RemoteCommandRouter& m, RemotePromptCommand c) { return m.interrupt(std::move(c)); }},
        {QStringLiteral("browse_folders"),
         [](RemoteCommandRouter& m, RemotePromptCommand c) { return m.browseFolders(std::move(c)); }},
        {QStringLiteral("load_project_sessions"),
         [](RemoteCommandRouter& m, RemotePromptCommand c) { return m.loadProjectSessions(std::move(c)); }},
        {QStringLiteral("terminal_input"),
         [](RemoteCommandRouter& m, RemotePromptCommand c) {
             return m.m_services.terminalCommands.runTerminalInput(std::move(c));
         }},
        {QStringLiteral("agent_model_apply"),
         [](RemoteCommandRouter& m, RemotePromptCommand c) {
             return m.m_services.terminalCommands.applyModel(std::move(c));
         }},
        {QStringLiteral("agent_command_apply"),
         [](RemoteCommandRouter& m, RemotePromptCommand c) {
             return m.m_services.terminalCommands.applyCommand(std::move(c));
         }},
        {QStringLiteral("launch_codex_remote"),
         [](RemoteCommandRouter& m, RemotePromptCommand c) { return m.launchCodex(std::move(c)); }}};
    // A mode missing from the table gives a null pointer and is treated as a prompt, which needs
    // text or an attachment. Commands with a handler may have neither, as an interrupt does.
    const Handler handler = handlers.value(mode);
    if (!handler && !command.hasPayload()) {
        Log::realtime(source + QStringLiteral(" remote command ignored: empty prompt id=") + command.commandId);
        co_return;
    }
    // The running mark is taken by every kind, interrupts too: a row already claimed is never
    // acted on again, so a later poll or sweep cannot press Escape a second time.
    const bool marked = co_await m_services.rows.markRunning(command.commandId);
    if (!alive || !marked)
        co_return;
    if (handler) {
        co_await handler(*this, command);
        co_return;
    }
    // Announced after the row was claimed and before delivery, so a refused claim leaves no trace
    // at the host.
    co_await announcePromptRun(command);
    if (!alive)
        co_return;
    // Unknown modes end up as `deliver`, just like "inject".
    const PromptDeliveryKind kind = mode == QLatin1String("stream")                 ? PromptDeliveryKind::resumeClaude
                                    : mode == QLatin1String("launch_claude_remote") ? PromptDeliveryKind::launchClaude
                                                                                    : PromptDeliveryKind::deliver;
    co_await deliverPrompt(command, kind);
}

QCoro::Task<> RemoteCommandRouter::announcePromptRun(RemotePromptCommand command)
{
    const std::optional<QString> display = RemoteCommands::promptDisplayText(command.prompt, command.attachmentUrls);
    // Answers to a question are not announced as prompts. The record and the notice to the host
    // carry the same shortened text.
    if (!QuestionAnswerPlan::isQuestionAnswerCommand(command.prompt) && display && !display->isEmpty()) {
        m_services.deliveryHost.recordDispatchedCommand(command.sessionId, command.commandId, *display);
        notifyPromptDispatched(command.sessionId, *display, command.projectPath);
    }
    // The host is asked from the event loop, as in the notifications above, but here its answer is
    // needed. The queued call and this coroutine share one promise, since a `QPromise` cannot be
    // copied, and the coroutine waits on its future.
    const auto keepAwake = std::make_shared<QPromise<bool>>();
    QFuture<bool> kept = keepAwake->future();
    keepAwake->start();
    QMetaObject::invokeMethod(
        this, [this, keepAwake] {
            keepAwake->addResult(m_services.host->refreshKeepAwake());
            keepAwake->finish();
        },
        Qt::QueuedConnection);
    const QPointer<RemoteCommandRouter> alive(this);
    // A false answer skips the reset and nothing else: the caller goes on to deliver the prompt.
    const bool awake = co_await kept;
    if (alive && awake)
        co_await m_services.remoteMode.resetExpiry();
}

void RemoteCommandRouter::drainQueued(const QString& commandId, const QString& sessionId,
                                                 const QString& source)
{
    // `finish` takes the marks off first, so `process` below finds the session free. The drained
    // command passes the same checks again and can be deferred or expire; if it expires, its own
    // drain takes the one after it.
    const std::optional<RemotePromptCommand> next = m_queue.finish(commandId, sessionId);
    if (!next)
        return;
    Log::realtime(source + QStringLiteral(" draining queued remote command id=") + next->commandId +
                  QStringLiteral(" session=") + sessionId);
    // Started here, so that it takes the session before a command that comes in meanwhile: a
    // task runs up to its first wait at once.
    (void)process(*next, QStringLiteral("QUEUE"));
}

void RemoteCommandRouter::drainAfterPermission(const QString& sessionId)
{
    // Takes the command without marking the session, which may be busy when the queued call runs;
    // `admit` then holds the command again.
    const std::optional<RemotePromptCommand> next = m_queue.takeNext(sessionId);
    if (!next)
        return;
    Log::realtime(QStringLiteral("permission-resolved draining queued remote command id=") + next->commandId +
                  QStringLiteral(" session=") + sessionId);
    // The command is captured by copy, as the queue has already let go of it, and starts only
    // after the caller has returned to the event loop.
    QMetaObject::invokeMethod(
        this, [this, command = *next] { (void)process(command, QStringLiteral("PERM-DRAIN")); },
        Qt::QueuedConnection);
}

// ── Intake: realtime channel, poll and sweep ─────────────────────────────────────────────────

void RemoteCommandRouter::startPolling()
{
    m_poll = std::make_unique<RemoteCommandPoll>(m_services.pollInterval, m_services.parts.clock, nullptr);
    QObject::connect(m_poll.get(), &RemoteCommandPoll::ticked, this, [this] {
        // Until `subscribe` has run there is no connection to ask, and the channel counts as down.
        const bool channelUp =
            m_realtime && m_realtime->isJoined(RealtimeSubscriptions::Purpose::remoteCommands);
        // `claim` also records the time of the poll, so it is asked once per tick and a poll must
        // follow when it agrees.
        if (!m_poll->claim(channelUp))
            return;
        (void)[](RemoteCommandRouter& self, QPointer<RemoteCommandRouter> alive) -> QCoro::Task<> {
            // The sweep waits for the poll and the commands it runs. Router and guard are
            // parameters rather than captures: a coroutine keeps its parameters in its own frame,
            // while captures would go with the temporary lambda at the end of the statement.
            co_await self.poll();
            if (alive)
                co_await self.sweepCancelled();
        }(*this, this);
    });
    m_poll->start();
}

QCoro::Task<std::optional<QJsonArray>> RemoteCommandRouter::selectOwnCommands(
    std::function<void(BackendQuery&)> narrow)
{
    // None stands for no account, a failed request or a router destroyed during the wait; an empty
    // array is a good answer without rows. Callers can therefore stop on none without testing
    // their own guard first.
    const std::optional<QString> userId = m_services.parts.account.writableAccount();
    if (!userId)
        co_return std::nullopt;
    BackendQuery query(kRemoteCommands);
    query.eq(QStringLiteral("user_id"), *userId);
    // Runs before the first wait and adds to the account filter, so it may refer to locals of the
    // caller.
    narrow(query);
    const QPointer<RemoteCommandRouter> alive(this);
    const BackendResponse answer = co_await m_services.parts.client->select(query);
    if (!alive || !answer.ok())
        co_return std::nullopt;
    co_return answer.value.toArray();
}

QCoro::Task<> RemoteCommandRouter::poll()
{
    const QStringList ignored = m_queue.ignoredIds();
    const QPointer<RemoteCommandRouter> alive(this);
    const std::optional<QJsonArray> rows = co_await selectOwnCommands([&](BackendQuery& query) {
        query.eq(QStringLiteral("status"), QStringLiteral("pending"));
        // Rows left pending on purpose never expire: skipped here, they cannot crowd out new ones.
        if (!ignored.isEmpty())
            query.notIn(QStringLiteral("id"), ignored);
        query.order(QStringLiteral("created_at")).limit(kPollLimit);
    });
    if (!rows)
        co_return;
    for (const QJsonValue& value : *rows) {
        const QJsonObject row = value.toObject();
        const std::optional<RemotePromptCommand> command = RemotePromptCommand::fromRow(row);
        if (!command || !isForThisDevice(row))
            continue;
        // Awaited one after another: the next row starts when this command has ended, or at once
        // when it was queued or refused. A later tick may poll meanwhile; a row still in work here
        // is then turned away by `admit` as a duplicate.
        co_await process(*command, QStringLiteral("POLL"));
        if (!alive)
            co_return;
    }
}

QCoro::Task<> RemoteCommandRouter::sweepCancelled()
{
    const QPointer<RemoteCommandRouter> alive(this);
    // A cancelled row without a completion time has not been written back yet. Realtime updates
    // bring the same rows; the sweep catches those that were missed, at most five at a time.
    const std::optional<QJsonArray> rows = co_await selectOwnCommands([](BackendQuery& query) {
        query.eq(QStringLiteral("status"), QStringLiteral("cancelled"))
            .isNull(QStringLiteral("completed_at"))
            .order(QStringLiteral("created_at"), false)
            .limit(kSweepLimit);
    });
    if (!rows)
        co_return;
    for (const QJsonValue& value : *rows) {
        const QJsonObject row = value.toObject();
        QJsonObject record;
        for (const char* key : {"id", "session_id", "status", "user_id", "device_id", "project_path"}) {
            const QJsonValue field = row.value(QLatin1String(key));
            if (field.isString())
                record.insert(QLatin1String(key), field);
        }
        co_await handleCancellation(record);
        if (!alive)
            co_return;
    }
}

void RemoteCommandRouter::handleChange(const RealtimeChange& change)
{
    // Updates are passed on unfiltered, because `handleCancellation` drops those that are not an
    // open cancellation for this device.
    if (change.type == RealtimeChange::Type::update) {
        (void)handleCancellation(change.record);
        return;
    }
    if (change.type != RealtimeChange::Type::insert ||
        change.record.value(QLatin1String("status")).toString() != QLatin1String("pending") ||
        !isForThisDevice(change.record))
        return;
    // `fromRecord` lets empty ids through and `process` turns them away. The task is not awaited,
    // so commands of different sessions can run side by side.
    if (const std::optional<RemotePromptCommand> command = RemotePromptCommand::fromRecord(change.record))
        (void)process(*command, QStringLiteral("realtime"));
}

// ── Prompt delivery ──────────────────────────────────────────────────────────────────────────

QCoro::Task<> RemoteCommandRouter::deliverPrompt(RemotePromptCommand command, PromptDeliveryKind kind)
{
    if (kind == PromptDeliveryKind::deliver)
        command.attachmentUrls = acceptedAttachments(command);
    auto* job = new PromptDeliveryJob(command, kind,
                                      {.routes = m_services.routes.routes(),
                                       .rows = m_services.rows,
                                       .host = m_services.deliveryHost,
                                       .mirrorHost = m_services.host,
                                       .codexSessions = m_services.codexSessions,
                                       .codexResumes = m_services.codexResumes,
                                       .codexControl = m_services.codexControl,
                                       .sessionRows = m_services.sessionRows},
                                      this);
    // Tracked under the command id before it starts, so that `handleCancellation` can stop it by
    // that id.
    m_jobs.track(command.commandId, job);
    QFuture<std::optional<PromptDeliveryOutcome>> delivered = job->future();
    job->start();
    // The outcome is not read here, but the wait matters: `process` drains the queue when this
    // returns, so the session's next command is held until the job has ended.
    co_await delivered;
}

// ── Interrupt ────────────────────────────────────────────────────────────────────────────────

QCoro::Task<bool> RemoteCommandRouter::deliverInterrupt(QString sessionId, std::optional<QString> projectPath,
                                                     std::optional<QString> agentType)
{
    const auto routes = m_services.routes.routes();
    // The closure has its own copies and no `this`, so the background work does not depend on the
    // router staying alive.
    auto interrupt = [routes, sessionId, projectPath, agentType] {
        const std::optional<RemoteSessionTerminal> terminal = routes->resolveSessionTTY(sessionId, projectPath, agentType);
        const std::optional<QString> tty = terminal ? std::optional(terminal->tty) : std::nullopt;
        Log::realtime(QStringLiteral("interrupt session=") + sessionId + QStringLiteral(" tty=") + orNil(tty));
        // Escape at the terminal is tried first. An unknown or empty tty, or a failed send, goes
        // on to the checks below instead of failing at once.
        if (tty && !tty->isEmpty()) {
            const bool sent = routes->sendInterrupt(sessionId, *terminal);
            Log::realtime((sent ? QStringLiteral("ESC injection OK tty=") : QStringLiteral("ESC injection FAILED tty=")) + *tty);
            if (sent)
                return true;
        }
        // Sessions that either test recognises as native end here as not delivered; the bridge is
        // tried for the others.
        const bool claudeApp = routes->isClaudeNativeSession(sessionId, agentType);
        if (claudeApp || routes->isCodexVSCodeNativeSession(sessionId, agentType)) {
            Log::realtime(QStringLiteral("IDE bridge interrupt skipped sid=") + sessionId +
                          (claudeApp ? QStringLiteral(" reason=claudeNativeAppOrIDE") : QStringLiteral(" reason=codexVscodeNative")));
            return false;
        }
        // `tty` may be none at this point, so the bridge also gets the project path and the agent
        // type to go by.
        const std::optional<IDETerminalBridgeDelivery> bridged = routes->interruptViaIDEBridge(tty, projectPath, agentType);
        if (!bridged)
            return false;
        Log::realtime(QStringLiteral("IDE bridge interrupt delivered kind=") + bridged->kind + QStringLiteral(" app=") +
                      bridged->appName + QStringLiteral(" terminal=") + bridged->terminalName + QStringLiteral(" id=") +
                      bridged->terminalId);
        return true;
    };
    co_return co_await inBackground(std::move(interrupt));
}

QCoro::Task<> RemoteCommandRouter::enqueueIdleLiveStatus(QString sessionId)
{
    LiveStatusUpdate idle{.sessionId = sessionId, .state = QStringLiteral("idle")};
    co_await m_services.liveStatus.enqueue(std::move(idle));
}

QCoro::Task<> RemoteCommandRouter::interrupt(RemotePromptCommand command)
{
    const QPointer<RemoteCommandRouter> alive(this);
    const bool delivered = co_await deliverInterrupt(command.sessionId, command.projectPath, command.agentType);
    if (!alive)
        co_return;
    // Without a delivered Escape the session may still be working, so the row fails and neither
    // the idle status nor the notice to the host is sent.
    if (!delivered) {
        co_await m_services.rows.fail(command.commandId, RemoteCommands::noTerminalMessage, std::nullopt);
        Log::realtime(QStringLiteral("interrupt failed: id=") + command.commandId);
        co_return;
    }
    co_await enqueueIdleLiveStatus(command.sessionId);
    if (!alive)
        co_return;
    notifyInterrupt(command.sessionId, command.projectPath);
    co_await m_services.rows.complete(command.commandId, kEscInjected, std::nullopt);
    Log::realtime(QStringLiteral("interrupt delivered: id=") + command.commandId);
}

QCoro::Task<> RemoteCommandRouter::handleCancellation(QJsonObject record)
{
    if (!m_services.parts.client || record.isEmpty())
        co_return;
    // These checks and the claim below run before the first wait, so an update and a sweep that
    // meet on the same row cannot both get past them.
    const QJsonValue id = record.value(QLatin1String("id"));
    const QJsonValue sessionId = record.value(QLatin1String("session_id"));
    // The row's own completion write comes back as an update with `completed_at`: left alone.
    if (!id.isString() || !sessionId.isString() || !PermissionDedup::isSafeSessionPart(sessionId.toString()) ||
        record.value(QLatin1String("status")).toString() != QLatin1String("cancelled") ||
        record.value(QLatin1String("completed_at")).isString() || !isForThisDevice(record))
        co_return;
    // Escape is pressed once per row, even when the row's update below fails and the sweep
    // finds it again.
    if (!m_queue.claimCancellation(id.toString()))
        co_return;
    // A job still running for the command (a launch, a resume) stops with it.
    m_jobs.kill(id.toString());
    const std::optional<QString> projectPath = record.value(QLatin1String("project_path")).isString()
                                                   ? std::optional(record.value(QLatin1String("project_path")).toString())
                                                   : std::nullopt;
    const std::optional<QString> agentType = record.value(QLatin1String("agent_type")).isString()
                                                 ? std::optional(record.value(QLatin1String("agent_type")).toString())
                                                 : std::nullopt;
    Log::realtime(QStringLiteral("interrupt request: id=") + id.toString() + QStringLiteral(" session=") + sessionId.toString());
    const QPointer<RemoteCommandRouter> alive(this);
    const bool delivered = co_await deliverInterrupt(sessionId.toString(), projectPath, agentType);
    if (!alive)
        co_return;
    if (delivered) {
        co_await enqueueIdleLiveStatus(sessionId.toString());
        if (!alive)
            co_return;
        notifyInterrupt(sessionId.toString(), projectPath);
    }
    // Written whether or not Escape arrived, with a text that tells which. Once the row has its
    // completion time, the sweep's filter no longer matches it.
    co_await m_services.rows.finishCancellation(id.toString(),
                                                delivered ? kEscInjected : RemoteCommands::noTerminalMessage);
    Log::realtime((delivered ? QStringLiteral("interrupt delivered: id=") : QStringLiteral("interrupt failed: id=")) +
                  id.toString());
}

// ── Folder browsing ──────────────────────────────────────────────────────────────────────────

QCoro::Task<> RemoteCommandRouter::browseFolders(RemotePromptCommand command)
{
    // The folder is read before the first wait, on the calling thread. The result holds either a
    // failure with its message or the JSON object that becomes the row's result text.
    const auto listing = FolderListing::list(command.projectPath, Paths::home());
    if (const auto* failure = std::get_if<FolderListing::Failure>(&listing)) {
        co_await m_services.rows.fail(command.commandId, failure->message, std::nullopt);
        co_return;
    }
    const QByteArray json = QJsonDocument(std::get<QJsonObject>(listing)).toJson(QJsonDocument::Compact);
    co_await m_services.rows.complete(command.commandId, QString::fromUtf8(json), std::nullopt);
}

void RemoteCommandRouter::subscribe(RealtimeSubscriptions& realtime)
{
    // Stored even when the channel already exists, because the poll timer asks it for the
    // channel's state. The connection must therefore stay alive while polling runs.
    m_realtime = &realtime;
    // A second call keeps the earlier subscription, so one change is not handled twice.
    if (m_realtime->has(RealtimeSubscriptions::Purpose::remoteCommands))
        return;
    Log::realtime(QStringLiteral("subscribeRemoteCommands called"));
    // Both callbacks hold a bare `this`: the channel must stop calling them before the router is
    // destroyed.
    m_realtime->keep(RealtimeSubscriptions::Purpose::remoteCommands, QStringLiteral("public:remote_commands"),
               QStringLiteral("remote_commands"),
               [this](const RealtimeChange& change) { handleChange(change); },
               // Rows inserted while the channel was away are picked up as soon as it is back.
               [this] {
                   // This poll does not go through `claim`, so the timed poll keeps its own
                   // schedule.
                   Log::realtime(QStringLiteral("remote_commands subscribed OK"));
                   (void)poll();
               });
}


QCoro::Task<> RemoteCommandRouter::loadProjectSessions(RemotePromptCommand command)
{
    const QPointer<RemoteCommandRouter> alive(this);
    const ProjectSessionsLoader::Outcome outcome = co_await m_services.projectSessions.load(command.projectPath, command.prompt);
    if (!alive)
        co_return;
    // The same text field carries the result or the reason, and `loaded` decides how the row ends.
    if (outcome.loaded)
        co_await m_services.rows.complete(command.commandId, outcome.text, std::nullopt);
    else
        co_await m_services.rows.fail(command.commandId, outcome.text, std::nullopt);
}


QStringList RemoteCommandRouter::acceptedAttachments(const RemotePromptCommand& command) const
{
    QStringList accepted;
    for (const QString& url : command.attachmentUrls) {
        // A refused address is left out, the others keep their order and the command goes on. The
        // log names the session, not the address.
        if (RemoteCommands::isBackendStorageUrl(url, m_services.baseAddress))
            accepted << url;
        else
            Log::realtime(QStringLiteral("attachment refused: not in the backend's storage sid=") + command.sessionId);
    }
    return accepted;
}

QCoro::Task<> RemoteCommandRouter::launchCodex(RemotePromptCommand command)
{
    if (!m_services.parts.client)
        co_return;
    if (command.projectPath && !command.projectPath->isEmpty())
        command.attachmentUrls = acceptedAttachments(command);
    auto* job = new CodexLaunchJob(command, m_services.host, m_services.codexControl, m_services.codexSessions, m_services.routes.routes(),
                                   m_services.parts.clock, this);
    m_jobs.track(command.commandId, job);
    QFuture<std::optional<CodexLaunchOutcome>> launched = job->future();
    job->start();
    const QPointer<RemoteCommandRouter> alive(this);
    const std::optional<CodexLaunchOutcome> outcome = co_await launched;
    // Unlike `deliverPrompt`, this method writes the outcome to the row itself. A launch that ends
    // without an outcome leaves the row untouched here.
    if (!alive || !outcome)
        co_return;
    if (outcome->completed)
        co_await m_services.rows.complete(command.commandId, outcome->text, std::nullopt);
    else
        co_await m_services.rows.fail(command.commandId, outcome->text, std::nullopt);
}
