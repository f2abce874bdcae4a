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
constexpr qint64 kPermissionDeferralMs = 60'000;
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
    d->m_remoteCommandRoutes = std::move(routes);
}

// ── Status writes ────────────────────────────────────────────────────────────────────────────

// ── Callbacks to the controller, always on the main thread ──────────────────────────────────

void BackendMirrorPrivate::notifyRemoteInterrupt(const QString& sessionId, const std::optional<QString>& projectPath)
{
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

bool BackendMirror::isCommandForThisDevice(const QJsonObject& row) const
{
    const std::optional<QString> userId = mirrorUserId();
    const QJsonValue owner = row.value(QLatin1String("user_id"));
    const QJsonValue device = row.value(QLatin1String("device_id"));
    return userId && owner.isString() && owner.toString() == *userId &&
           (device.isUndefined() || device.isNull() || device.toString() == d->m_environment.deviceId);
}

void BackendMirror::ignoreRemoteCommand(const QString& commandId)
{
    d->m_remoteCommands.ignore(commandId);
}

bool BackendMirror::deferBehindPermission(const RemotePromptCommand& command, const QString& source)
{
    if (command.executionMode != QLatin1String("inject") || QuestionAnswerPlan::isQuestionAnswerCommand(command.prompt))
        return false;
    const QDateTime at = now();
    const std::optional<QDateTime> presented = d->m_permissions->presentedAt(command.sessionId);
    if (!presented || presented->msecsTo(at) >= kPermissionDeferralMs)
        return false;
    d->m_remoteCommands.hold(command);
    realtimeLog(source + QStringLiteral(" deferring remote command id=") + command.commandId +
                QStringLiteral(" reason=permission-pending session=") + command.sessionId);
    return true;
}

QCoro::Task<> BackendMirror::processRemoteCommand(RemotePromptCommand command, QString source)
{
    if (!mirrorUserId()) {
        realtimeLog(source + QStringLiteral(" remote command ignored: not paired id=") + command.commandId);
        co_return;
    }
    if (!isUsableId(command.commandId) || !isUsableId(command.sessionId)) {
        realtimeLog(source + QStringLiteral(" remote command ignored: unusable id"));
        if (isUsableId(command.commandId))
            ignoreRemoteCommand(command.commandId);
        co_return;
    }
    if (deferBehindPermission(command, source))
        co_return;
    switch (d->m_remoteCommands.admit(command)) {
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
    co_await routeRemoteCommand(command, source);
    if (alive)
        drainQueuedRemoteCommands(command.commandId, command.sessionId, source);
}

QCoro::Task<> BackendMirror::routeRemoteCommand(RemotePromptCommand command, QString source)
{
    const QPointer<BackendMirror> alive(this);
    if (const std::optional<QString> expired = command.expiryError(now())) {
        realtimeLog(source + QStringLiteral(" expiring stale remote command id=") + command.commandId +
                    QStringLiteral(" session=") + command.sessionId);
        co_await d->m_commandRows->fail(command.commandId, *expired, std::nullopt);
        co_return;
    }
    const QString& mode = command.executionMode;
    const auto ignore = [&](const QString& line) {
        realtimeLog(source + line);
        ignoreRemoteCommand(command.commandId);
    };
    // Commands that address this computer rather than a session name it in their session id.
    if (mode == QLatin1String("browse_folders") && command.sessionId != QStringLiteral("folder-browser-") + d->m_environment.deviceId) {
        ignore(QStringLiteral(" folder browse ignored for other device session=") + command.sessionId);
        co_return;
    }
    if (mode == QLatin1String("load_project_sessions") &&
        command.sessionId != QStringLiteral("project-session-loader-") + d->m_environment.deviceId) {
        ignore(QStringLiteral(" project session load ignored for other device session=") + command.sessionId);
        co_return;
    }
    using Handler = QCoro::Task<> (*)(BackendMirror&, RemotePromptCommand);
    static const QHash<QString, Handler> handlers{
        {QStringLiteral("interrupt"),
         [](BackendMirror& m, RemotePromptCommand c) { return m.d->handleRemoteInterruptCommand(std::move(c)); }},
        {QStringLiteral("browse_folders"),
         [](BackendMirror& m, RemotePromptCommand c) { return m.d->handleBrowseFoldersCommand(std::move(c)); }},
        {QStringLiteral("load_project_sessions"),
         [](BackendMirror& m, RemotePromptCommand c) { return m.handleLoadProjectSessionsCommand(std::move(c)); }},
        {QStringLiteral("terminal_input"),
         [](BackendMirror& m, RemotePromptCommand c) { return m.d->handleTerminalInputCommand(std::move(c)); }},
        {QStringLiteral("agent_model_apply"),
         [](BackendMirror& m, RemotePromptCommand c) { return m.d->handleAgentModelApplyCommand(std::move(c)); }},
        {QStringLiteral("agent_command_apply"),
         [](BackendMirror& m, RemotePromptCommand c) { return m.d->handleAgentCommandApplyCommand(std::move(c)); }},
        {QStringLiteral("launch_codex_remote"),
         [](BackendMirror& m, RemotePromptCommand c) { return m.d->launchCodexRemote(std::move(c)); }}};
    const Handler handler = handlers.value(mode);
    if (!handler && !command.hasPayload()) {
        realtimeLog(source + QStringLiteral(" remote command ignored: empty prompt id=") + command.commandId);
        co_return;
    }
    // The running mark is taken by every kind, interrupts too: a row already claimed is never
    // acted on again, so a later poll or sweep cannot press Escape a second time.
    const bool marked = co_await d->m_commandRows->markRunning(command.commandId);
    if (!alive || !marked)
        co_return;
    if (handler) {
        co_await handler(*this, command);
        co_return;
    }
    co_await announceRemotePromptRun(command);
    if (!alive)
        co_return;
    const PromptDeliveryKind kind = mode == QLatin1String("stream")                 ? PromptDeliveryKind::resumeClaude
                                    : mode == QLatin1String("launch_claude_remote") ? PromptDeliveryKind::launchClaude
                                                                                    : PromptDeliveryKind::deliver;
    co_await d->runPromptDelivery(command, kind);
}

QCoro::Task<> BackendMirror::announceRemotePromptRun(RemotePromptCommand command)
{
    const std::optional<QString> display = RemoteCommands::promptDisplayText(command.prompt, command.attachmentUrls);
    if (!QuestionAnswerPlan::isQuestionAnswerCommand(command.prompt) && display && !display->isEmpty()) {
        recordDispatchedCommand(command.sessionId, command.commandId, *display);
        d->notifyRemotePromptDispatched(command.sessionId, *display, command.projectPath);
    }
    const auto keepAwake = std::make_shared<QPromise<bool>>();
    QFuture<bool> kept = keepAwake->future();
    keepAwake->start();
    QMetaObject::invokeMethod(
        this, [this, keepAwake] {
            keepAwake->addResult(d->m_host->refreshKeepAwake());
            keepAwake->finish();
        },
        Qt::QueuedConnection);
    const QPointer<BackendMirror> alive(this);
    const bool awake = co_await kept;
    if (alive && awake)
        co_await resetRemoteModeExpiry();
}

void BackendMirror::drainQueuedRemoteCommands(const QString& commandId, const QString& sessionId,
                                                 const QString& source)
{
    const std::optional<RemotePromptCommand> next = d->m_remoteCommands.finish(commandId, sessionId);
    if (!next)
        return;
    realtimeLog(source + QStringLiteral(" draining queued remote command id=") + next->commandId +
                QStringLiteral(" session=") + sessionId);
    QMetaObject::invokeMethod(
        this, [this, command = *next] { (void)processRemoteCommand(command, QStringLiteral("QUEUE")); },
        Qt::QueuedConnection);
}

void BackendMirror::drainQueuedRemoteCommandAfterPermission(const QString& sessionId)
{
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

void BackendMirror::startRemoteCommandPolling()
{
    d->m_commandPoll = std::make_unique<RemoteCommandPoll>(d->m_environment.remoteCommandPollInterval,
                                                           *d->m_environment.clock, nullptr);
    connect(d->m_commandPoll.get(), &RemoteCommandPoll::ticked, this, [this] {
        const bool channelUp =
            d->m_realtime && d->m_realtime->isJoined(RealtimeSubscriptions::Purpose::remoteCommands);
        if (!d->m_commandPoll->claim(channelUp))
            return;
        (void)[](QPointer<BackendMirror> self) -> QCoro::Task<> {
            co_await self->pollRemoteCommands();
            if (self)
                co_await self->sweepCancelledRemoteCommands();
        }(this);
    });
    d->m_commandPoll->start();
}

QCoro::Task<> BackendMirror::pollRemoteCommands()
{
    const std::optional<QString> userId = mirrorUserId();
    if (!userId)
        co_return;
    const QStringList ignored = d->m_remoteCommands.ignoredIds();
    BackendQuery query(kRemoteCommands);
    query.eq(QStringLiteral("user_id"), *userId).eq(QStringLiteral("status"), QStringLiteral("pending"));
    // Rows left pending on purpose never expire: skipped here, they cannot crowd out new ones.
    if (!ignored.isEmpty())
        query.notIn(QStringLiteral("id"), ignored);
    query.order(QStringLiteral("created_at")).limit(kPollLimit);
    const QPointer<BackendMirror> alive(this);
    const BackendResponse answer = co_await d->m_client->select(query);
    if (!alive || !answer.ok())
        co_return;
    for (const QJsonValue& value : answer.value.toArray()) {
        const QJsonObject row = value.toObject();
        const std::optional<RemotePromptCommand> command = RemotePromptCommand::fromRow(row);
        if (!command || !isCommandForThisDevice(row))
            continue;
        co_await processRemoteCommand(*command, QStringLiteral("POLL"));
        if (!alive)
            co_return;
    }
}

QCoro::Task<> BackendMirror::sweepCancelledRemoteCommands()
{
    const std::optional<QString> userId = mirrorUserId();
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

void BackendMirror::handleRemoteCommandChange(const RealtimeChange& change)
{
    if (change.type == RealtimeChange::Type::update) {
        (void)handleRemoteCommandCancellation(change.record);
        return;
    }
    if (change.type != RealtimeChange::Type::insert ||
        change.record.value(QLatin1String("status")).toString() != QLatin1String("pending") ||
        !isCommandForThisDevice(change.record))
        return;
    if (const std::optional<RemotePromptCommand> command = RemotePromptCommand::fromRecord(change.record))
        (void)processRemoteCommand(*command, QStringLiteral("realtime"));
}
