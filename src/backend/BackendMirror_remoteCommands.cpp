/*
 * Takes the phone's commands from the backend and runs them, in turn within a session. Commands
 * arrive as realtime inserts or through the poll, and both end in `processRemoteCommand`, which
 * checks pairing and ids, may hold a command behind a permission, and asks the queue for
 * admission. An admitted command goes to `routeRemoteCommand`, which claims its row and picks a
 * handler or a prompt delivery. When that returns, the next queued command re-enters through the
 * event loop. Cancellations take a separate path, from realtime updates and the sweep. The mirror
 * can vanish during a wait, so coroutines check a guard before touching members again.
 */
#include "backend/BackendMirrorPrivate.h"

#include "backend/BackendClient.h"
#include "backend/PromptDeliveryJob.h"
#include "backend/RealtimeClient.h"
#include "backend/RemoteCommandPoll.h"
#include "backend/RemoteCommandRows.h"
#include "platform/SerialQueue.h"
#include "shared/PermissionDedup.h"
#include "terminal/QuestionAnswerPlan.h"

#include <QFuture>
#include <QJsonArray>
#include <QPointer>
#include <QPromise>

#include <QCoroFuture>

#include <algorithm>

namespace {

const QString kRemoteCommands = QStringLiteral("remote_commands");
// In milliseconds, so one minute.
constexpr qint64 kPermissionDeferralMs = 60'000;
// Upper bound on rows fetched per poll; the others stay pending for a later one.
constexpr int kPollLimit = 10;
constexpr int kSweepLimit = 5;

/// Ids name filters and log lines: only the characters an id is made of.
bool isUsableId(const QString& id)
{
    return !id.isEmpty() && PermissionDedup::isSafeSessionPart(id);
}

}  // namespace

void BackendMirror::setRemoteCommandRoutes(std::shared_ptr<RemoteCommandRoutes> routes)
{
    // Prompt deliveries and interrupts read the routes from here when they run, so they need to be
    // filled in before the first command that uses them.
    d->m_routes.fill(std::move(routes));
}

// ── Status writes ────────────────────────────────────────────────────────────────────────────

// ── Callbacks to the controller, always on the main thread ──────────────────────────────────

void BackendMirrorPrivate::notifyRemoteInterrupt(const QString& sessionId, const std::optional<QString>& projectPath)
{
    // Callers may be resuming from a wait, so the host is called from a fresh event on the
    // mirror's thread and never from inside the coroutine.
    QMetaObject::invokeMethod(
        &q, [this, sessionId, projectPath] { m_host->remoteInterrupted(sessionId, projectPath); },
        Qt::QueuedConnection);
}

void BackendMirrorPrivate::notifyRemotePromptDispatched(const QString& sessionId, const QString& text,
                                                    const std::optional<QString>& projectPath)
{
    QMetaObject::invokeMethod(
        &q, [this, sessionId, text, projectPath] { m_host->remotePromptDispatched(sessionId, text, projectPath); },
        Qt::QueuedConnection);
}

// ── Guard, queue and router ──────────────────────────────────────────────────────────────────

bool BackendMirrorPrivate::isCommandForThisDevice(const QJsonObject& row) const
{
    const std::optional<QString> userId = mirrorUserId();
    const QJsonValue owner = row.value(QLatin1String("user_id"));
    const QJsonValue device = row.value(QLatin1String("device_id"));
    // The account must match exactly, but a row with no device id, or a null one, is meant for any
    // device of the account. A row naming another device is refused.
    return userId && owner.isString() && owner.toString() == *userId &&
           (device.isUndefined() || device.isNull() || device.toString() == m_environment.deviceId);
}

void BackendMirrorPrivate::ignoreRemoteCommand(const QString& commandId)
{
    // The row keeps its pending status in the backend. Remembering the id here is what lets the
    // poll leave it out of its query.
    m_remoteCommands.ignore(commandId);
}

// Returns true when the command was held, in which case the caller must stop: it has been neither
// admitted nor run.
bool BackendMirrorPrivate::deferBehindPermission(const RemotePromptCommand& command, const QString& source)
{
    // Only injected prompts wait. The answer to a question passes, as do interrupts and the other
    // modes.
    if (command.executionMode != QLatin1String("inject") || QuestionAnswerPlan::isQuestionAnswerCommand(command.prompt))
        return false;
    const QDateTime at = now();
    const std::optional<QDateTime> presented = m_permissions->presentedAt(command.sessionId);
    // A permission shown 45 seconds ago still holds the command; at exactly 60 seconds it no
    // longer does, so an unanswered permission cannot block prompts for good.
    if (!presented || presented->msecsTo(at) >= kPermissionDeferralMs)
        return false;
    m_remoteCommands.hold(command);
    BackendMirror::realtimeLog(source + QStringLiteral(" deferring remote command id=") + command.commandId +
                QStringLiteral(" reason=permission-pending session=") + command.sessionId);
    return true;
}

// The common entry for each source; `source` only labels the log. The order of the checks matters:
// ids are validated before they reach the queue, and the permission check comes before admission,
// so a held command does not make its session active.
QCoro::Task<> BackendMirror::processRemoteCommand(RemotePromptCommand command, QString source)
{
    if (!d->mirrorUserId()) {
        realtimeLog(source + QStringLiteral(" remote command ignored: not paired id=") + command.commandId);
        co_return;
    }
    if (!isUsableId(command.commandId) || !isUsableId(command.sessionId)) {
        realtimeLog(source + QStringLiteral(" remote command ignored: unusable id"));
        // A bad session id puts the command on the ignore list. A bad command id is only logged,
        // since ignored ids become part of the poll's filter.
        if (isUsableId(command.commandId))
            d->ignoreRemoteCommand(command.commandId);
        co_return;
    }
    if (d->deferBehindPermission(command, source))
        co_return;
    switch (d->m_remoteCommands.admit(command)) {
    // Expected in normal use: the same row can arrive over the realtime channel and again in a
    // poll.
    case RemoteCommandQueue::Admission::duplicate:
        realtimeLog(source + QStringLiteral(" skip duplicate remote command id=") + command.commandId +
                    QStringLiteral(" session=") + command.sessionId);
        co_return;
    case RemoteCommandQueue::Admission::queued:
        realtimeLog(source + QStringLiteral(" queued remote command id=") + command.commandId +
                    QStringLiteral(" behind active session=") + command.sessionId);
        co_return;
    case RemoteCommandQueue::Admission::admitted:
        break;
    }
    realtimeLog(source + QStringLiteral(" remote command: id=") + command.commandId + QStringLiteral(" session=") +
                command.sessionId + QStringLiteral(" mode=") + command.executionMode);
    const QPointer<BackendMirror> alive(this);
    // Waiting here keeps the session occupied until the command has run to its end, which is what
    // makes later commands for it queue.
    co_await d->routeRemoteCommand(command, source);
    // Runs for each admitted command, including those that expired or were ignored; without it the
    // session would stay active and its queue would never move.
    if (alive)
        d->drainQueuedRemoteCommands(command.commandId, command.sessionId, source);
}

QCoro::Task<> BackendMirrorPrivate::routeRemoteCommand(RemotePromptCommand command, QString source)
{
    const QPointer<BackendMirror> alive(&q);
    // Checked before the row is claimed, and again for each drained command, because one can go
    // stale while it waits in the queue.
    if (const std::optional<QString> expired = command.expiryError(now())) {
        BackendMirror::realtimeLog(source + QStringLiteral(" expiring stale remote command id=") + command.commandId +
                    QStringLiteral(" session=") + command.sessionId);
        co_await m_commandRows->fail(command.commandId, *expired, std::nullopt);
        co_return;
    }
    const QString& mode = command.executionMode;
    const auto ignore = [&](const QString& line) {
        BackendMirror::realtimeLog(source + line);
        ignoreRemoteCommand(command.commandId);
    };
    // Commands that address this computer rather than a session name it in their session id.
    if (mode == QLatin1String("browse_folders") && command.sessionId != QStringLiteral("folder-browser-") + m_environment.deviceId) {
        // The row is not failed, so the computer it names can still pick it up. Ignoring the id
        // only keeps it out of this device's polls.
        ignore(QStringLiteral(" folder browse ignored for other device session=") + command.sessionId);
        co_return;
    }
    // For a device id of "abc" the session id must be "project-session-loader-abc".
    if (mode == QLatin1String("load_project_sessions") &&
        command.sessionId != QStringLiteral("project-session-loader-") + m_environment.deviceId) {
        ignore(QStringLiteral(" project session load ignored for other device session=") + command.sessionId);
        co_return;
    }
    using Handler = QCoro::Task<> (*)(BackendMirrorPrivate&, RemotePromptCommand);
    // Built once, on first use. The lambdas capture nothing, so they convert to plain function
    // pointers and get the mirror as an argument on each call.
    static const QHash<QString, Handler> handlers{
        {QStringLiteral("interrupt"),
         [](BackendMirrorPrivate& m, RemotePromptCommand c) { return m.handleRemoteInterruptCommand(std::move(c)); }},
        {QStringLiteral("browse_folders"),
         [](BackendMirrorPrivate& m, RemotePromptCommand c) { return m.handleBrowseFoldersCommand(std::move(c)); }},
        {QStringLiteral("load_project_sessions"),
         [](BackendMirrorPrivate& m, RemotePromptCommand c) { return m.handleLoadProjectSessionsCommand(std::move(c)); }},
        {QStringLiteral("terminal_input"),
         [](BackendMirrorPrivate& m, RemotePromptCommand c) { return m.m_terminalCommands->runTerminalInput(std::move(c)); }},
        {QStringLiteral("agent_model_apply"),
         [](BackendMirrorPrivate& m, RemotePromptCommand c) { return m.m_terminalCommands->applyModel(std::move(c)); }},
        {QStringLiteral("agent_command_apply"),
         [](BackendMirrorPrivate& m, RemotePromptCommand c) { return m.m_terminalCommands->applyCommand(std::move(c)); }},
        {QStringLiteral("launch_codex_remote"),
         [](BackendMirrorPrivate& m, RemotePromptCommand c) { return m.launchCodexRemote(std::move(c)); }}};
    // An unknown mode yields a null pointer, which means the command is a prompt to deliver.
    // "stream" and "inject" take that way.
    const Handler handler = handlers.value(mode);
    // Only prompts need a payload; an interrupt, for example, is valid with an empty one.
    if (!handler && !command.hasPayload()) {
        BackendMirror::realtimeLog(source + QStringLiteral(" remote command ignored: empty prompt id=") + command.commandId);
        co_return;
    }
    // The running mark is taken by every kind, interrupts too: a row already claimed is never
    // acted on again, so a later poll or sweep cannot press Escape a second time.
    const bool marked = co_await m_commandRows->markRunning(command.commandId);
    // If the row could not be claimed the command is dropped here, as running it anyway might act
    // on it twice.
    if (!alive || !marked)
        co_return;
    if (handler) {
        co_await handler(*this, command);
        co_return;
    }
    co_await announceRemotePromptRun(command);
    if (!alive)
        co_return;
    // "stream" resumes, "launch_claude_remote" launches, and each remaining mode, such as
    // "inject", is an ordinary delivery.
    const PromptDeliveryKind kind = mode == QLatin1String("stream")                 ? PromptDeliveryKind::resumeClaude
                                    : mode == QLatin1String("launch_claude_remote") ? PromptDeliveryKind::launchClaude
                                                                                    : PromptDeliveryKind::deliver;
    co_await runPromptDelivery(command, kind);
}

// Tells the host that a prompt is about to run, then renews the remote mode's expiry if the
// computer is being kept awake.
QCoro::Task<> BackendMirrorPrivate::announceRemotePromptRun(RemotePromptCommand command)
{
    const std::optional<QString> display = RemoteCommands::promptDisplayText(command.prompt, command.attachmentUrls);
    // Answers to questions are not recorded or announced as prompts, and neither is a command with
    // nothing to display.
    if (!QuestionAnswerPlan::isQuestionAnswerCommand(command.prompt) && display && !display->isEmpty()) {
        q.recordDispatchedCommand(command.sessionId, command.commandId, *display);
        notifyRemotePromptDispatched(command.sessionId, *display, command.projectPath);
    }
    // Carries the host's answer from the queued call back to this coroutine. `QPromise` cannot be
    // copied, so it is shared between the two.
    const auto keepAwake = std::make_shared<QPromise<bool>>();
    QFuture<bool> kept = keepAwake->future();
    keepAwake->start();
    QMetaObject::invokeMethod(
        &q, [this, keepAwake] {
            keepAwake->addResult(m_host->refreshKeepAwake());
            keepAwake->finish();
        },
        Qt::QueuedConnection);
    const QPointer<BackendMirror> alive(&q);
    const bool awake = co_await kept;
    if (alive && awake)
        co_await m_remoteMode->resetExpiry();
}

void BackendMirrorPrivate::drainQueuedRemoteCommands(const QString& commandId, const QString& sessionId,
                                                 const QString& source)
{
    // Ends this command and takes the session's next one in a single step. With A running and B
    // and C queued, finishing A releases B, and C waits for B to finish.
    const std::optional<RemotePromptCommand> next = m_remoteCommands.finish(commandId, sessionId);
    if (!next)
        return;
    BackendMirror::realtimeLog(source + QStringLiteral(" draining queued remote command id=") + next->commandId +
                QStringLiteral(" session=") + sessionId);
    // Queued instead of called directly, so a long queue does not nest one command inside another.
    // The command passes through all the entry checks again.
    QMetaObject::invokeMethod(
        &q, [this, command = *next] { (void)q.processRemoteCommand(command, QStringLiteral("QUEUE")); },
        Qt::QueuedConnection);
}

void BackendMirror::drainQueuedRemoteCommandAfterPermission(const QString& sessionId)
{
    // Takes the next command without finishing one, because a command held behind a permission was
    // never admitted.
    const std::optional<RemotePromptCommand> next = d->m_remoteCommands.takeNext(sessionId);
    if (!next)
        return;
    realtimeLog(QStringLiteral("permission-resolved draining queued remote command id=") + next->commandId +
                QStringLiteral(" session=") + sessionId);
    QMetaObject::invokeMethod(
        this, [this, command = *next] { (void)processRemoteCommand(command, QStringLiteral("PERM-DRAIN")); },
        Qt::QueuedConnection);
}

// ── Intake: realtime channel, poll and sweep ─────────────────────────────────────────────────

void BackendMirrorPrivate::startRemoteCommandPolling()
{
    m_commandPoll = std::make_unique<RemoteCommandPoll>(m_environment.remoteCommandPollInterval,
                                                           *m_environment.clock, nullptr);
    QObject::connect(m_commandPoll.get(), &RemoteCommandPoll::ticked, &q, [this] {
        // The state of the realtime channel is passed to `claim`, which decides whether this tick
        // does any work.
        const bool channelUp =
            m_realtime && m_realtime->isJoined(RealtimeSubscriptions::Purpose::remoteCommands);
        if (!m_commandPoll->claim(channelUp))
            return;
        (void)[](BackendMirrorPrivate& self, QPointer<BackendMirror> alive) -> QCoro::Task<> {
            // The mirror and its guard come in as parameters because those live in the coroutine's
            // frame, while captures would die with the temporary lambda at the first wait. The
            // sweep follows the poll, so the two do not overlap within a tick.
            co_await self.pollRemoteCommands();
            if (alive)
                co_await self.q.sweepCancelledRemoteCommands();
        }(*this, &q);
    });
    // Started only after the signal is connected, so no tick goes unheard.
    m_commandPoll->start();
}

QCoro::Task<> BackendMirrorPrivate::pollRemoteCommands()
{
    const std::optional<QString> userId = mirrorUserId();
    if (!userId)
        co_return;
    const QStringList ignored = m_remoteCommands.ignoredIds();
    BackendQuery query(kRemoteCommands);
    query.eq(QStringLiteral("user_id"), *userId).eq(QStringLiteral("status"), QStringLiteral("pending"));
    // Rows left pending on purpose never expire: skipped here, they cannot crowd out new ones.
    if (!ignored.isEmpty())
        query.notIn(QStringLiteral("id"), ignored);
    query.order(QStringLiteral("created_at")).limit(kPollLimit);
    const QPointer<BackendMirror> alive(&q);
    const BackendResponse answer = co_await m_client->select(query);
    // A failed query ends this round without changing anything; rows still pending can be fetched
    // by the next one.
    if (!alive || !answer.ok())
        co_return;
    for (const QJsonValue& value : answer.value.toArray()) {
        const QJsonObject row = value.toObject();
        const std::optional<RemotePromptCommand> command = RemotePromptCommand::fromRow(row);
        // The query filters by account only, so rows addressed to another device have to be
        // dropped here.
        if (!command || !isCommandForThisDevice(row))
            continue;
        // Rows are handled one after another, each to its end, so a long delivery delays the rest
        // of the batch.
        co_await q.processRemoteCommand(*command, QStringLiteral("POLL"));
        if (!alive)
            co_return;
    }
}

// Finds cancellations that the realtime channel did not deliver. Rows with a completion time are
// already dealt with and stay out.
QCoro::Task<> BackendMirror::sweepCancelledRemoteCommands()
{
    const std::optional<QString> userId = d->mirrorUserId();
    if (!userId)
        co_return;
    BackendQuery query(kRemoteCommands);
    query.eq(QStringLiteral("user_id"), *userId)
        .eq(QStringLiteral("status"), QStringLiteral("cancelled"))
        .isNull(QStringLiteral("completed_at"))
        .order(QStringLiteral("created_at"), false)
        .limit(kSweepLimit);
    const QPointer<BackendMirror> alive(this);
    const BackendResponse answer = co_await d->m_client->select(query);
    if (!alive || !answer.ok())
        co_return;
    for (const QJsonValue& value : answer.value.toArray()) {
        const QJsonObject row = value.toObject();
        QJsonObject record;
        // Copies string fields only. A null device id is therefore absent from the record, which
        // the device check accepts as any device.
        for (const char* key : {"id", "session_id", "status", "user_id", "device_id", "project_path"}) {
            const QJsonValue field = row.value(QLatin1String(key));
            if (field.isString())
                record.insert(QLatin1String(key), field);
        }
        co_await handleRemoteCommandCancellation(record);
        if (!alive)
            co_return;
    }
}

void BackendMirrorPrivate::handleRemoteCommandChange(const RealtimeChange& change)
{
    // Each update is passed on, whatever its status; the handler itself picks out the
    // cancellations.
    if (change.type == RealtimeChange::Type::update) {
        (void)q.handleRemoteCommandCancellation(change.record);
        return;
    }
    if (change.type != RealtimeChange::Type::insert ||
        change.record.value(QLatin1String("status")).toString() != QLatin1String("pending") ||
        !isCommandForThisDevice(change.record))
        return;
    // Not awaited: the command is passed by value, so it outlives the change it was read from.
    if (const std::optional<RemotePromptCommand> command = RemotePromptCommand::fromRecord(change.record))
        (void)q.processRemoteCommand(*command, QStringLiteral("realtime"));
}
