/*
 * Carries the phone's answers from `permissions` rows to the app host and then updates the row to
 * match what happened. Realtime changes and a timed poll both filter a row and meet in
 * takeDecision, which awaits the delivery and hands its outcome to the settling step. Both sources
 * can report the same answer, so a key built from the decision's content must pass a gate before
 * the host is called; the gate remembers deliveries in progress and recent successes. Coroutines
 * hold m_alive weakly and check it after a suspension before they use members again.
 */
#include "backend/PermissionDecisionIntake.h"

#include "backend/AccountLink.h"
#include "backend/BackendClient.h"
#include "backend/PermissionPublisher.h"
#include "backend/PermissionRows.h"
#include "backend/RealtimeClient.h"
#include "backend/RealtimeSubscriptions.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/TextUtil.h"
#include "shared/PermissionDedup.h"

#include <QFuture>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPromise>
#include <QTimer>

#include <QCoroFuture>

namespace {

using PermissionTable::kPermissions;

// The key can hold a whole request description, so log lines carry only its beginning.
constexpr qsizetype kKeyLogCharacters = 40;
constexpr qsizetype kMaxSessionIdLength = 256;
// Counted from the moment a delivery succeeded: the same key is refused 4999 ms later and let
// through again at 5000 ms.
constexpr qint64 kRepeatWindowMs = 5000;
// Must stay longer than the repeat window, or the clean-up in openDecisionGate would drop entries
// that still have to refuse a repeat.
constexpr qint64 kDeliveredMemorySecs = 30;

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

// Session s1, tool Bash, description ls and decision allow give "s1:Bash|ls:allow"; without a tool
// the description is ignored and the key is "s1:allow". The decision is part of the key, so a deny
// that follows an allow is not taken for its repeat.
QString remoteDecisionKey(const QString& sessionId, const QString& decision, const QString& tool,
                          const QString& description)
{
    if (tool.isEmpty())
        return sessionId + u':' + decision;
    return sessionId + u':' + tool + u'|' + description + u':' + decision;
}

// For log lines only: a missing or non-text value shows as nil, which keeps it apart from an empty
// string.
QString textOrNil(const QJsonValue& value)
{
    return value.isString() ? value.toString() : QStringLiteral("nil");
}

// For 12.5, toInteger() falls back to 0, the comparison fails and no id comes back; 12 compares
// equal and passes.
std::optional<qint64> rowIdOf(const QJsonValue& value)
{
    // Only a whole number names a row; anything else cannot be restored or consumed.
    if (!value.isDouble() || value.toDouble() != double(value.toInteger()))
        return std::nullopt;
    return value.toInteger();
}

}  // namespace

PermissionDecisionIntake::PermissionDecisionIntake(const MirrorParts& parts, PermissionRows& rows,
                                                   const PermissionPublisher& published,
                                                   const std::shared_ptr<MirrorHost>& appHost, Host& host,
                                                   std::chrono::milliseconds pollInterval, QObject* parent)
    : QObject(parent),
      m_client(parts.client),
      m_deviceId(parts.deviceId),
      m_account(parts.account),
      m_rows(rows),
      m_published(published),
      m_appHost(appHost),
      m_host(host),
      m_clock(parts.clock),
      m_pollInterval(pollInterval)
{
}

PermissionDecisionIntake::~PermissionDecisionIntake() = default;

void PermissionDecisionIntake::subscribe(RealtimeSubscriptions& realtime)
{
    // Remembered even if the channel is already held, because startDecisionPolling uses it to
    // subscribe again later.
    m_realtime = &realtime;
    // startDecisionPolling calls this on every start with a backend, so a repeated call must not
    // add a second channel.
    if (realtime.has(RealtimeSubscriptions::Purpose::permissions))
        return;
    Log::realtime(QStringLiteral("subscribePermissionRealtime called"));
    realtime.keep(RealtimeSubscriptions::Purpose::permissions, QStringLiteral("public:permissions"),
                  QStringLiteral("permissions"),
                  [this, alive = std::weak_ptr<const bool>(m_alive)](const RealtimeChange& change) {
                      if (!alive.expired())
                          handleChange(change);
                  });
}

void PermissionDecisionIntake::startDecisionPolling(const QString& sessionId)
{
    // The set holds a session once however often it is started, so a single stop ends the watch.
    m_watchedSessions.insert(sessionId);
    if (!m_client)
        return;
    if (m_realtime)
        subscribe(*m_realtime);
    // One timer serves the whole set. A later start leaves it running, so frequent starts cannot
    // push the next poll back.
    if (m_pollTimer)
        return;
    m_pollTimer = std::make_unique<QTimer>();
    m_pollTimer->setInterval(m_pollInterval);
    // The task runs on after its handle is dropped. A slow poll can therefore overlap the next
    // tick, and the gate is what keeps one answer from being delivered twice.
    connect(m_pollTimer.get(), &QTimer::timeout, this, [this] { (void)pollDecisions(); });
    m_pollTimer->start();
    Log::realtime(QStringLiteral("permission decision polling started"));
}

void PermissionDecisionIntake::stopDecisionPolling(const QString& sessionId)
{
    m_watchedSessions.remove(sessionId);
    // The realtime channel stays: it costs nothing while no row changes.
    if (!m_watchedSessions.isEmpty() || !m_pollTimer)
        return;
    m_pollTimer.reset();
    Log::realtime(QStringLiteral("permission decision polling stopped"));
}

void PermissionDecisionIntake::forgetAccount()
{
    // Deliveries still in progress keep their gate entry; closeDecisionGate removes it when they
    // finish.
    m_deliveredAt.clear();
}

// ── Rows the phone answered ──────────────────────────────────────────────────────────────────

bool PermissionDecisionIntake::acceptsDecisionRow(const QJsonObject& row, QString* reason) const
{
    // Read afresh for each row, since the account can change while the poll waits for its rows or
    // for a delivery. Without a writable account no row is accepted.
    const std::optional<QString> userId = m_account.writableAccount();
    if (!userId || row.value(QLatin1String("user_id")).toString() != *userId) {
        *reason = QStringLiteral("account");
        return false;
    }
    if (row.value(QLatin1String("device_id")).toString() != m_deviceId) {
        *reason = QStringLiteral("device");
        return false;
    }
    // A missing or non-text session_id reads as an empty string and is refused here too.
    if (!isUsableSessionId(row.value(QLatin1String("session_id")).toString())) {
        *reason = QStringLiteral("session id");
        return false;
    }
    return true;
}

void PermissionDecisionIntake::handleChange(const RealtimeChange& change)
{
    Log::realtime(QStringLiteral("handlePermissionChange called"));
    if (change.type == RealtimeChange::Type::remove) {
        Log::realtime(QStringLiteral("action=DELETE, skipping"));
        return;
    }
    // Refers into the change and is used only during this call; takeDecision gets its own copies
    // by value because it can still be running after this function has returned.
    const QJsonObject& row = change.record;
    Log::realtime(change.type == RealtimeChange::Type::update
                    ? QStringLiteral("action=UPDATE record=") +
                          QString::fromUtf8(QJsonDocument(row).toJson(QJsonDocument::Compact))
                    : QStringLiteral("action=INSERT"));
    const QJsonValue sessionId = row.value(QLatin1String("session_id"));
    const QJsonValue status = row.value(QLatin1String("status"));
    const QJsonValue decision = row.value(QLatin1String("decision"));
    QString reason;
    // acceptsDecisionRow comes first so that `reason` is filled when it refuses. An empty reason
    // in the log means that the status or the decision failed, as with a row nobody has answered
    // yet.
    if (!acceptsDecisionRow(row, &reason) || !sessionId.isString() || !status.isString() || !decision.isString() ||
        !isAnswerStatus(status.toString())) {
        Log::realtime(QStringLiteral("guard failed: sessionId=") + textOrNil(sessionId) + QStringLiteral(" status=") +
                    textOrNil(status) + QStringLiteral(" decision=") + textOrNil(decision) +
                    (reason.isEmpty() ? QString() : QStringLiteral(" reason=") + reason));
        return;
    }
    // Reached with an answered status but a decision text other than allow or deny; such a row is
    // dropped without a log line.
    if (!isDecision(decision.toString()))
        return;
    (void)takeDecision(QStringLiteral("realtime"), sessionId.toString(), decision.toString(),
                             row.value(QLatin1String("tool_name")).toString(),
                             row.value(QLatin1String("description")).toString(),
                             rowIdOf(row.value(QLatin1String("id"))), status.toString());
}

QCoro::Task<> PermissionDecisionIntake::pollDecisions()
{
    const std::optional<QString> userId = m_account.writableAccount();
    // A copy, because sessions can be started, stopped or delivered while the query waits.
    // Delivery takes a session out of the set without touching the timer, so a tick may find it
    // empty.
    const QStringList sessionIds(m_watchedSessions.cbegin(), m_watchedSessions.cend());
    if (!m_client || !userId || sessionIds.isEmpty())
        co_return;
    BackendQuery query(kPermissions);
    // user_id and device_id are selected although they are also filters: acceptsDecisionRow checks
    // them again, and a column left out here would read as empty text there.
    query.select(QStringLiteral("id,user_id,device_id,session_id,status,decision,tool_name,description"))
        .eq(QStringLiteral("user_id"), *userId)
        .eq(QStringLiteral("device_id"), m_deviceId)
        .in(QStringLiteral("session_id"), sessionIds)
        .in(QStringLiteral("status"), {QStringLiteral("approved"), QStringLiteral("denied")})
        .order(QStringLiteral("responded_at"));
    const std::weak_ptr<const bool> alive = m_alive;
    const std::optional<QJsonArray> rows = co_await answeredRows(
        m_client->select(query), alive,
        [](const QString& problem) { Log::realtime(QStringLiteral("permission decision poll failed: ") + problem); });
    // A poll that brought no rows back is not repeated here; the timer's next tick asks again.
    if (!rows)
        co_return;
    for (const QJsonValue& value : *rows) {
        const QJsonObject row = value.toObject();
        const QString decision = row.value(QLatin1String("decision")).toString();
        const QString status = row.value(QLatin1String("status")).toString();
        QString reason;
        if (!acceptsDecisionRow(row, &reason) || !isAnswerStatus(status) || !isDecision(decision))
            continue;
        // Awaited one by one, so each row meets the gate as the previous row left it. Of two rows
        // with the same key, the first is delivered and the second comes back as alreadyDelivered
        // if it follows within the window.
        co_await takeDecision(QStringLiteral("poll"), row.value(QLatin1String("session_id")).toString(), decision,
                                    row.value(QLatin1String("tool_name")).toString(),
                                    row.value(QLatin1String("description")).toString(),
                                    rowIdOf(row.value(QLatin1String("id"))), status);
        // The next round would read the account and the device id from this object.
        if (alive.expired())
            co_return;
    }
}

QCoro::Task<> PermissionDecisionIntake::takeDecision(QString source, QString sessionId, QString decision,
                                                     QString tool, QString description, std::optional<qint64> rowId,
                                                     QString status)
{
    Log::realtime(QStringLiteral("injecting remote decision source=") + source + QStringLiteral(": sid=") + sessionId +
                QStringLiteral(" decision=") + decision + QStringLiteral(" tool=") + tool);
    const std::weak_ptr<const bool> alive = m_alive;
    // A refusal by the gate returns the same way as an answer from the host, so a duplicate report
    // still reaches settleDecision and its row is handled.
    const RemoteDecisionOutcome outcome = co_await deliverRemoteDecision(sessionId, decision, tool, description);
    if (!alive.expired())
        co_await settleDecision(outcome, sessionId, tool, description, rowId, status);
}

// ── Delivery ─────────────────────────────────────────────────────────────────────────────────

RemoteDecisionOutcome PermissionDecisionIntake::openDecisionGate(const QString& key, const QDateTime& at)
{
    const auto last = m_deliveredAt.constFind(key);
    if (last != m_deliveredAt.cend() && last->msecsTo(at) < kRepeatWindowMs)
        return RemoteDecisionOutcome::alreadyDelivered;
    if (m_deliveriesInFlight.contains(key))
        return RemoteDecisionOutcome::inFlight;
    // Cleaning up whenever a gate opens keeps the map small without a timer. At 12:00:40, entries
    // from 12:00:10 or earlier go.
    const QDateTime forgottenBefore = at.addSecs(-kDeliveredMemorySecs);
    m_deliveredAt.removeIf([&](const auto& entry) { return entry.value() <= forgottenBefore; });
    // From here the key is reserved. Each path that got `delivered` must end in closeDecisionGate,
    // or later answers with this key are turned away as in flight. Nothing suspends between the
    // checks and this insert, so two callers cannot both pass.
    m_deliveriesInFlight.insert(key);
    return RemoteDecisionOutcome::delivered;
}

void PermissionDecisionIntake::closeDecisionGate(const QString& key, std::optional<QDateTime> deliveredAt)
{
    // Only a success is remembered. After a failure, or when nothing was pending, the same answer
    // may be tried again at once.
    if (deliveredAt)
        m_deliveredAt.insert(key, *deliveredAt);
    m_deliveriesInFlight.remove(key);
}

QCoro::Task<RemoteDecisionOutcome> PermissionDecisionIntake::deliverRemoteDecision(QString sessionId,
                                                                                   QString decision, QString tool,
                                                                                   QString description)
{
    const QString key = remoteDecisionKey(sessionId, decision, tool, description);
    const QString keyText = TextUtil::firstCharacters(key, kKeyLogCharacters);
    const RemoteDecisionOutcome gate = openDecisionGate(key, m_clock.now());
    if (gate == RemoteDecisionOutcome::alreadyDelivered) {
        // The text repeats the length of kRepeatWindowMs and must be changed along with it.
        Log::realtime(QStringLiteral("dedup: skipping already-delivered inject for id=") + keyText +
                    QStringLiteral(" within 5s window"));
        co_return gate;
    }
    if (gate == RemoteDecisionOutcome::inFlight) {
        Log::realtime(QStringLiteral("dedup: inject already in-flight for id=") + keyText);
        co_return gate;
    }
    const std::weak_ptr<const bool> alive = m_alive;
    // Shared with the callback, so the promise is valid whenever the host answers. The host has to
    // call back: until then this coroutine waits and the key stays in flight.
    auto promise = std::make_shared<QPromise<RemoteDecisionOutcome>>();
    QFuture<RemoteDecisionOutcome> answered = promise->future();
    // The future is taken and the promise started before the host is called, so an answer given
    // inside the call itself is not lost.
    promise->start();
    // The host takes the decision last, while this method takes it second. These are all strings,
    // so the compiler would not notice a swap.
    m_appHost->deliverRemotePermissionDecision(sessionId, tool, description, decision,
                                               [promise](RemoteDecisionOutcome result) {
                                                   promise->addResult(result);
                                                   promise->finish();
                                               });
    const RemoteDecisionOutcome outcome = co_await answered;
    // The gate went with the object, so there is nothing left to close.
    if (alive.expired())
        co_return outcome;
    if (outcome == RemoteDecisionOutcome::delivered) {
        // Takes the time of the host's answer, not of the call: asked at 12:00:00 and answered at
        // 12:00:20, repeats are refused until 12:00:25.
        closeDecisionGate(key, m_clock.now());
        // The poll leaves this session out until startDecisionPolling names it again; realtime
        // changes do not consult the set.
        m_watchedSessions.remove(sessionId);
        co_return outcome;
    }
    if (outcome == RemoteDecisionOutcome::failed)
        Log::realtime(QStringLiteral("remote decision delivery failed; keeping permission pending sid=") + sessionId);
    else
        Log::realtime(QStringLiteral("remote decision has no pending request sid=") + sessionId);
    closeDecisionGate(key, std::nullopt);
    co_return outcome;
}

QCoro::Task<> PermissionDecisionIntake::settleDecision(RemoteDecisionOutcome outcome, QString sessionId,
                                                       QString tool, QString description,
                                                       std::optional<qint64> rowId, QString status)
{
    // A request answered here keeps the answer its agent was given, whatever the phone sent.
    QList<qint64> row;
    // Kept apart from answerGiven because a resolution can exist without a known decision.
    bool answeredHere = false;
    std::optional<QString> answerGiven;
    if (rowId) {
        row << *rowId;
        if (const std::optional<PermissionPublisher::Resolution> resolution = m_published.rowResolution(*rowId)) {
            answeredHere = true;
            answerGiven = resolution->decision;
        }
    }
    switch (outcome) {
    // The delivery that holds the gate settles by its own outcome; changing the row now could
    // contradict it.
    case RemoteDecisionOutcome::inFlight:
        Log::realtime(QStringLiteral("remote decision delivery already in-flight; leaving row unresolved sid=")
                      + sessionId);
        co_return;
    // The agent did not get the phone's answer. A request answered here is closed with that
    // answer; otherwise the row goes back to pending, so it can be answered again.
    case RemoteDecisionOutcome::failed:
        if (answeredHere)
            co_await m_rows.consumeAnsweredRows(row, answerGiven);
        else if (rowId)
            co_await m_rows.restorePermissionPending(*rowId, status);
        co_return;
    case RemoteDecisionOutcome::alreadyDelivered:
        // The same answer reached the agent moments ago: the row keeps it.
        if (rowId)
            co_await m_rows.markSinglePermissionConsumed(*rowId, status);
        co_return;
    case RemoteDecisionOutcome::notPending:
        // Nothing is left to answer: the row keeps only an answer given here.
        co_await m_rows.consumeAnsweredRows(row, answerGiven);
        co_return;
    case RemoteDecisionOutcome::delivered:
        co_await settleDelivered(sessionId, tool, description, rowId, status);
        co_return;
    }
}

QCoro::Task<> PermissionDecisionIntake::settleDelivered(QString sessionId, QString tool, QString description,
                                                        std::optional<qint64> rowId, QString status)
{
    const std::weak_ptr<const bool> alive = m_alive;
    // Emitted before the first suspension, so directly connected listeners learn of the delivery
    // before the row update is waited for.
    emit decisionDelivered(sessionId, tool, description);
    if (rowId) {
        co_await m_rows.markSinglePermissionConsumed(*rowId, status);
        if (alive.expired())
            co_return;
    }
    m_host.permissionSettled(sessionId);
    // A session can have several requests. Its resolved state is shown only once none of them is
    // pending.
    const bool morePending = co_await m_rows.hasPendingPermissionRows(sessionId);
    if (alive.expired())
        co_return;
    if (morePending) {
        co_await m_host.refreshLiveActivity(true);
        co_return;
    }
    co_await m_rows.clearResolvedPermissionSessionState(sessionId);
    if (!alive.expired())
        co_await m_host.showResolvedLiveActivity(sessionId);
}
