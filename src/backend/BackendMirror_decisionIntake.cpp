/*
 * Takes permission answers given on the phone and hands them to the waiting agent. Answers arrive
 * by a realtime row change or by a timed poll over the watched sessions; both check the row's
 * account, device and session id, then meet in takeRemoteDecision. That delivers through a gate
 * keyed by request and decision, so an answer seen on both paths is not injected twice at once,
 * and then settles the database row by the outcome. The mirror can be destroyed while a coroutine
 * waits, so a QPointer is checked before it is used again.
 */
#include "backend/BackendMirrorPrivate.h"

#include "backend/BackendClient.h"
#include "backend/PermissionPushText.h"
#include "backend/RealtimeClient.h"
#include "platform/TextUtil.h"
#include "shared/PermissionDedup.h"

#include <QFuture>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QPromise>

#include <QCoroFuture>

namespace {

using PermissionTable::kPermissions;

constexpr qsizetype kKeyLogCharacters = 40;
constexpr qsizetype kMaxSessionIdLength = 256;

// Status and decision are separate columns with separate words: approved or denied in one, allow
// or deny in the other.
bool isAnswerStatus(const QString& status)
{
    return status == QLatin1String("approved") || status == QLatin1String("denied");
}

bool isDecision(const QString& decision)
{
    return decision == QLatin1String("allow") || decision == QLatin1String("deny");
}

/// Ids from a row name filters and files: only the characters an id is made of.
bool isUsableSessionId(const QString& sessionId)
{
    return !sessionId.isEmpty() && sessionId.size() <= kMaxSessionIdLength &&
           PermissionDedup::isSafeSessionPart(sessionId);
}

// Names one answer to one request for the gate: session s1, tool Bash, description ls and allow
// give s1:Bash|ls:allow. Without a tool the description is dropped too, leaving s1:allow. The
// decision is part of the key, so allow and deny for the same request are gated apart.
QString remoteDecisionKey(const QString& sessionId, const QString& decision, const QString& tool,
                          const QString& description)
{
    if (tool.isEmpty())
        return sessionId + u':' + decision;
    return sessionId + u':' + tool + u'|' + description + u':' + decision;
}

QString textOrNil(const QJsonValue& value)
{
    return value.isString() ? value.toString() : QStringLiteral("nil");
}

// toInteger gives 0 for a number that is not whole or does not fit, so 42 passes, while 42.5 is
// compared with 0 and rejected.
std::optional<qint64> rowIdOf(const QJsonValue& value)
{
    // Only a whole number names a row; anything else cannot be restored or consumed.
    if (!value.isDouble() || value.toDouble() != double(value.toInteger()))
        return std::nullopt;
    return value.toInteger();
}

}  // namespace

// ── Polling set and timer ────────────────────────────────────────────────────────────────────

void BackendMirror::startDecisionPolling(const QString& sessionId)
{
    // The session is watched even without a client; only the polling below needs one.
    d->m_permissions.watch(sessionId);
    if (!d->m_client)
        return;
    subscribePermissionRealtime();
    if (d->m_permissions.startPoll(d->m_environment.decisionPollInterval, [this] { (void)pollPermissionDecisions(); }))
        realtimeLog(QStringLiteral("permission decision polling started"));
}

void BackendMirror::stopDecisionPolling(const QString& sessionId)
{
    // Unwatch first, so that the idle test sees the set without this session and the last one out
    // stops the timer.
    d->m_permissions.unwatch(sessionId);
    // The realtime channel stays: it costs nothing while no row changes.
    if (d->m_permissions.stopPollWhenIdle())
        realtimeLog(QStringLiteral("permission decision polling stopped"));
}

bool BackendMirror::isDecisionPollRunning() const
{
    return d->m_permissions.isPolling();
}

// ── Intake ───────────────────────────────────────────────────────────────────────────────────

bool BackendMirror::acceptsDecisionRow(const QJsonObject& row, QString* reason) const
{
    // The checks run in order and the first to fail names itself in reason, which must not be null
    // and is left alone on success. Without an account id no row is accepted.
    const std::optional<QString> userId = mirrorUserId();
    if (!userId || row.value(QLatin1String("user_id")).toString() != *userId) {
        *reason = QStringLiteral("account");
        return false;
    }
    if (row.value(QLatin1String("device_id")).toString() != d->m_environment.deviceId) {
        *reason = QStringLiteral("device");
        return false;
    }
    if (!isUsableSessionId(row.value(QLatin1String("session_id")).toString())) {
        *reason = QStringLiteral("session id");
        return false;
    }
    return true;
}

void BackendMirror::handlePermissionChange(const RealtimeChange& change)
{
    realtimeLog(QStringLiteral("handlePermissionChange called"));
    if (change.type == RealtimeChange::Type::remove) {
        realtimeLog(QStringLiteral("action=DELETE, skipping"));
        return;
    }
    const QJsonObject& row = change.record;
    realtimeLog(change.type == RealtimeChange::Type::update
                    ? QStringLiteral("action=UPDATE record=") +
                          QString::fromUtf8(QJsonDocument(row).toJson(QJsonDocument::Compact))
                    : QStringLiteral("action=INSERT"));
    const QJsonValue sessionId = row.value(QLatin1String("session_id"));
    const QJsonValue status = row.value(QLatin1String("status"));
    const QJsonValue decision = row.value(QLatin1String("decision"));
    QString reason;
    // acceptsDecisionRow comes first, so an empty reason in the log means the row is ours but a
    // field has the wrong type or the status is no answer yet, as with a row still pending.
    if (!acceptsDecisionRow(row, &reason) || !sessionId.isString() || !status.isString() || !decision.isString() ||
        !isAnswerStatus(status.toString())) {
        realtimeLog(QStringLiteral("guard failed: sessionId=") + textOrNil(sessionId) + QStringLiteral(" status=") +
                    textOrNil(status) + QStringLiteral(" decision=") + textOrNil(decision) +
                    (reason.isEmpty() ? QString() : QStringLiteral(" reason=") + reason));
        return;
    }
    if (!isDecision(decision.toString()))
        return;
    (void)takeRemoteDecision(QStringLiteral("realtime"), sessionId.toString(), decision.toString(),
                             row.value(QLatin1String("tool_name")).toString(),
                             row.value(QLatin1String("description")).toString(),
                             rowIdOf(row.value(QLatin1String("id"))), status.toString());
}

QCoro::Task<> BackendMirror::pollPermissionDecisions()
{
    const std::optional<QString> userId = mirrorUserId();
    const QStringList sessionIds = d->m_permissions.watchedSessions();
    if (!userId || sessionIds.isEmpty())
        co_return;
    // Asks only for answered rows, oldest answer first. A row comes back on each poll until its
    // status changes, and the gate in deliverRemoteDecision keeps such repeats from reaching the
    // agent twice in quick succession.
    BackendQuery query(kPermissions);
    query.select(QStringLiteral("id,user_id,device_id,session_id,status,decision,tool_name,description"))
        .eq(QStringLiteral("user_id"), *userId)
        .eq(QStringLiteral("device_id"), d->m_environment.deviceId)
        .in(QStringLiteral("session_id"), sessionIds)
        .in(QStringLiteral("status"), {QStringLiteral("approved"), QStringLiteral("denied")})
        .order(QStringLiteral("responded_at"));
    const QPointer<BackendMirror> alive(this);
    const BackendResponse answer = co_await d->m_client->select(query);
    if (!alive)
        co_return;
    if (!answer.ok() || !answer.value.isArray()) {
        realtimeLog(QStringLiteral("permission decision poll failed: ") +
                    (answer.error ? answer.error->description() : QStringLiteral("the answer is not a list of rows")));
        co_return;
    }
    for (const QJsonValue& value : answer.value.toArray()) {
        const QJsonObject row = value.toObject();
        const QString decision = row.value(QLatin1String("decision")).toString();
        const QString status = row.value(QLatin1String("status")).toString();
        QString reason;
        // Repeats the query's own filters on what came back, and adds the checks on session id and
        // decision word.
        if (!acceptsDecisionRow(row, &reason) || !isAnswerStatus(status) || !isDecision(decision))
            continue;
        // Awaited one by one, so answers are delivered in the order they were given and each row
        // is settled before the next is tried.
        co_await takeRemoteDecision(QStringLiteral("poll"), row.value(QLatin1String("session_id")).toString(), decision,
                                    row.value(QLatin1String("tool_name")).toString(),
                                    row.value(QLatin1String("description")).toString(),
                                    rowIdOf(row.value(QLatin1String("id"))), status);
        if (!alive)
            co_return;
    }
}

// Arguments are taken by value because the realtime path drops the task and its temporaries while
// delivery still waits. The two outcomes from the gate go on to settling as well, so a repeated
// answer still gets its row handled.
QCoro::Task<> BackendMirror::takeRemoteDecision(QString source, QString sessionId, QString decision, QString tool,
                                                   QString description, std::optional<qint64> rowId, QString status)
{
    realtimeLog(QStringLiteral("injecting remote decision source=") + source + QStringLiteral(": sid=") + sessionId +
                QStringLiteral(" decision=") + decision + QStringLiteral(" tool=") + tool);
    const QPointer<BackendMirror> alive(this);
    const RemoteDecisionOutcome outcome = co_await deliverRemoteDecision(sessionId, decision, tool, description);
    if (alive)
        co_await settleRemoteDecision(outcome, sessionId, tool, description, rowId, status);
}

// ── Delivery ─────────────────────────────────────────────────────────────────────────────────

QCoro::Task<BackendMirror::RemoteDecisionOutcome> BackendMirror::deliverRemoteDecision(QString sessionId,
                                                                                           QString decision,
                                                                                           QString tool,
                                                                                           QString description)
{
    const QString key = remoteDecisionKey(sessionId, decision, tool, description);
    const QString keyText = TextUtil::firstCharacters(key, kKeyLogCharacters);
    // A call that passes the gate closes it again below; until then other copies of the same
    // answer are turned away as in flight.
    const RemoteDecisionOutcome gate = d->m_permissions.openDecisionGate(key, now());
    if (gate == RemoteDecisionOutcome::alreadyDelivered) {
        realtimeLog(QStringLiteral("dedup: skipping already-delivered inject for id=") + keyText +
                    QStringLiteral(" within 5s window"));
        co_return gate;
    }
    if (gate == RemoteDecisionOutcome::inFlight) {
        realtimeLog(QStringLiteral("dedup: inject already in-flight for id=") + keyText);
        co_return gate;
    }
    const QPointer<BackendMirror> alive(this);
    // Turns the host's callback into something to await. QPromise cannot be copied, so the
    // callback shares it, which also keeps it alive until the host answers. The future is taken
    // before the call, so an answer given at once, inside the call, is not lost.
    auto promise = std::make_shared<QPromise<RemoteDecisionOutcome>>();
    QFuture<RemoteDecisionOutcome> answered = promise->future();
    promise->start();
    d->m_host->deliverRemotePermissionDecision(sessionId, tool, description, decision,
                                               [promise](RemoteDecisionOutcome result) {
                                                   promise->addResult(result);
                                                   promise->finish();
                                               });
    const RemoteDecisionOutcome outcome = co_await answered;
    if (!alive)
        co_return outcome;
    if (outcome == RemoteDecisionOutcome::delivered) {
        // The delivery time lets the gate turn away the same answer for a while.
        d->m_permissions.closeDecisionGate(key, now());
        d->m_permissions.unwatch(sessionId);
        co_return outcome;
    }
    if (outcome == RemoteDecisionOutcome::failed)
        realtimeLog(QStringLiteral("remote decision delivery failed; keeping permission pending sid=") + sessionId);
    else
        realtimeLog(QStringLiteral("remote decision has no pending request sid=") + sessionId);
    // Closed without a time, since nothing was delivered: the same answer may be tried again.
    d->m_permissions.closeDecisionGate(key, std::nullopt);
    co_return outcome;
}

QCoro::Task<> BackendMirror::settleRemoteDecision(RemoteDecisionOutcome outcome, QString sessionId, QString tool,
                                                     QString description, std::optional<qint64> rowId, QString status)
{
    const QPointer<BackendMirror> alive(this);
    // A request answered here keeps the answer its agent was given, whatever the phone sent.
    QList<qint64> row;
    bool answeredHere = false;
    std::optional<QString> answerGiven;
    // Finds out whether this app has already resolved the row, and with which decision; the failed
    // and notPending cases need it. Without a row id the list stays empty.
    if (rowId) {
        row << *rowId;
        if (const std::optional<PermissionBridge::Resolution> resolution = d->m_permissions.rowResolution(*rowId)) {
            answeredHere = true;
            answerGiven = resolution->decision;
        }
    }
    switch (outcome) {
    // The call that is still delivering will settle the row; touching it here could contradict its
    // result.
    case RemoteDecisionOutcome::inFlight:
        realtimeLog(QStringLiteral("remote decision delivery already in-flight; leaving row unresolved sid=") +
                    sessionId);
        co_return;
    // A failed delivery puts the row back to pending so that it can be answered again, unless the
    // request was already answered here: then that answer is recorded instead.
    case RemoteDecisionOutcome::failed:
        if (answeredHere)
            co_await d->m_permissionRows.consumeAnsweredRows(row, answerGiven);
        else if (rowId)
            co_await restorePermissionPending(*rowId, status);
        co_return;
    case RemoteDecisionOutcome::alreadyDelivered:
        // The same answer reached the agent moments ago: the row keeps it.
        if (rowId)
            co_await markSinglePermissionConsumed(*rowId, status);
        co_return;
    case RemoteDecisionOutcome::notPending:
        // Nothing is left to answer: the row keeps only an answer given here.
        co_await d->m_permissionRows.consumeAnsweredRows(row, answerGiven);
        co_return;
    case RemoteDecisionOutcome::delivered:
        break;
    }
    // Only a delivered answer gets this far. The resolution is noted before the next suspension,
    // so live activity pushes that run meanwhile no longer rank the session as waiting for
    // permission.
    d->m_permissions.noteResolved(sessionId, now());
    d->m_permissions.forgetPresentation(sessionId);
    d->m_permissions.forgetPush(PermissionPushText::permissionContentSignature(sessionId, tool, description));
    if (rowId) {
        co_await markSinglePermissionConsumed(*rowId, status);
        if (!alive)
            co_return;
    }
    drainQueuedRemoteCommandAfterPermission(sessionId);
    // Asked after this row is consumed, so that it does not count itself as still pending.
    const bool morePending = co_await hasPendingPermissionRows(sessionId);
    if (!alive)
        co_return;
    if (morePending) {
        co_await pushLiveActivityActive(true);
        co_return;
    }
    // Cleared before the push, which picks its row from the committed session rows.
    co_await clearResolvedPermissionSessionState(sessionId);
    if (alive)
        co_await pushLiveActivityAfterPermissionResolved(sessionId);
}
