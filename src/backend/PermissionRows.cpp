/*
 * Keeps the backend's permission rows, and the prompt fields of its session rows, in step with
 * requests that were answered here or have gone stale. A task builds a filter from the account,
 * the session and the request's content or row id, then sends a conditional update; the sweeps
 * select first, drop the rows whose prompt still waits here and update the ids that remain. Each
 * update names the status or state it expects, so a row that has moved on is left alone. attach()
 * has to come before the tasks, and after a wait members may be used only while m_alive still
 * stands.
 */
#include "backend/PermissionRows.h"

#include "backend/AccountLink.h"
#include "backend/BackendClient.h"
#include "backend/MirrorLog.h"
#include "backend/BackendRows.h"
#include "platform/Clock.h"
#include "platform/Log.h"

#include <QJsonArray>

#include <QCoroTimer>

#include <array>

namespace {

using PermissionTable::kPermissions;
using PermissionTable::kPending;
using MirrorSupport::log;

const QString kAskUserQuestion = QStringLiteral("AskUserQuestion");
// The waits between tries, not the tries themselves: three waits make four writes, spread over at
// least 950 ms.
constexpr std::array kConsumeRetryWaits{std::chrono::milliseconds(150), std::chrono::milliseconds(300),
                                        std::chrono::milliseconds(500)};
// How long a session may stand in the "permission" state without naming a tool before
// cleanupStalePermissions() sets it back to "active".
constexpr qint64 kPromptlessSeconds = 30;

const QJsonObject& consumePayload()
{
    // Only the status changes, so a decision already in the row stays there. answeredPayload() is
    // the variant that overwrites it.
    static const QJsonObject payload{{QStringLiteral("status"), QStringLiteral("consumed")}};
    return payload;
}

/// The statuses of a row that still stands for a request: waiting, or answered on the phone.
const QStringList& openStatuses()
{
    // "consumed" is left out, so repeating an update with this filter finds nothing more to change
    // and cannot replace the decision of a finished row.
    static const QStringList statuses{kPending, QStringLiteral("approved"), QStringLiteral("denied")};
    return statuses;
}

QJsonObject answeredPayload(const std::optional<QString>& decision)
{
    QJsonObject payload = consumePayload();
    // Without a decision an explicit null is sent. Leaving the key out would keep whatever the
    // phone had written: a row denied there but dismissed here would still read as denied.
    payload.insert(QStringLiteral("decision"), decision ? QJsonValue(*decision) : QJsonValue(QJsonValue::Null));
    return payload;
}

QJsonObject sessionPromptReset(const QString& state)
{
    // Tool and description are emptied together with the state, so no prompt text outlives its
    // prompt. `updated_at` is not part of this; a caller that wants it moved adds it, as
    // discardAskUserQuestionPermission() does.
    return {{QStringLiteral("state"), state},
            {QStringLiteral("permission_tool"), QJsonValue::Null},
            {QStringLiteral("permission_description"), QJsonValue::Null}};
}

std::optional<QString> optionalText(const QJsonObject& row, const char* key)
{
    // A missing key, a null and a value of another type all become nullopt, while an empty string
    // stays an empty string. The local prompt check is handed that difference as it is.
    const QJsonValue value = row.value(QLatin1String(key));
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

std::optional<qint64> optionalId(const QJsonObject& row)
{
    // Any JSON number passes isDouble(), and toInteger() reads it as 64 bits. An id that came as a
    // string counts as absent, and the sweeps then skip its row.
    const QJsonValue value = row.value(QLatin1String("id"));
    return value.isDouble() ? std::optional(value.toInteger()) : std::nullopt;
}

// The account's rows of one request, by its content.
BackendQuery requestRows(const QString& userId, const QString& sessionId, const QString& tool,
                         const std::optional<QString>& description)
{
    BackendQuery filters(kPermissions);
    filters.eq(QStringLiteral("user_id"), userId)
        .eq(QStringLiteral("session_id"), sessionId)
        .eq(QStringLiteral("tool_name"), tool);
    // The description is optional, so it cannot go through eq() like the other columns. The status
    // is left to the caller, since some want one status and others all the open ones.
    BackendRows::matchDescription(filters, description);
    return filters;
}

}  // namespace

PermissionRows::PermissionRows(const AccountLink& account, QString deviceId)
    : m_account(account), m_deviceId(std::move(deviceId))
{
}

PermissionRows::~PermissionRows() = default;

// Hands over what the tasks work with: the client for queries, the clock for ages and timestamps,
// and the check that spares prompts still waiting here. The client may be null: the methods that
// work by row id alone test for it and do nothing.
void PermissionRows::attach(BackendClient* client, std::shared_ptr<Clock> clock, LocalPromptCheck isLocallyPending)
{
    m_client = client;
    m_clock = std::move(clock);
    m_isLocallyPending = std::move(isLocallyPending);
}

// Sends the same update until it changes a row or the waits run out. `onFailure` hears only of
// writes the backend refused, with attempts counted from 0; when every write went through but
// matched no row, the task ends without a word.
QCoro::Task<> PermissionRows::consumeWithRetries(BackendQuery filters,
                                                   std::function<void(int attempt, const QString& error)> onFailure)
{
    const std::weak_ptr<const bool> alive = m_alive;
    // The changed rows have to come back, at least their ids: an update that matched nothing is
    // also ok(), and only the empty array tells it apart from a hit.
    filters.select(QStringLiteral("id"));
    for (int attempt = 0;; ++attempt) {
        const BackendResponse answer =
            co_await m_client->update(filters, consumePayload(), BackendClient::Returning::representation);
        // This object may have gone during the wait, and the next round would read m_client. The
        // same holds after the sleep below.
        if (alive.expired())
            co_return;
        // A write that changed no row is a miss like a failure: the row may not be written yet.
        if (answer.ok() && answer.value.isArray() && !answer.value.toArray().isEmpty())
            co_return;
        if (!answer.ok())
            onFailure(attempt, answer.error->description());
        // Tested before the wait is looked up: attempt 3 is the fourth and last write, and
        // kConsumeRetryWaits has no entry for it.
        if (attempt == int(kConsumeRetryWaits.size()))
            co_return;
        co_await QCoro::sleepFor(kConsumeRetryWaits[size_t(attempt)]);
        if (alive.expired())
            co_return;
    }
}

// For callers that know a request by its content and not by its row id. The filter has neither an
// id nor a time limit, so each row of this content in `status` is consumed, also one left by an
// earlier identical request.
QCoro::Task<> PermissionRows::markSinglePermissionConsumedByDedup(QString sessionId, QString tool,
                                                                    std::optional<QString> description, QString status)
{
    const std::optional<QString> userId = m_account.writableAccount();
    if (!userId)
        co_return;
    BackendQuery filters = requestRows(*userId, sessionId, tool, description);
    filters.eq(QStringLiteral("status"), status);
    // The strings are captured by value because the callback is stored in the awaited coroutine
    // and may run after several waits.
    const auto onFailure = [sessionId, tool](int attempt, const QString& error) {
        log(QStringLiteral("markSinglePermissionConsumedByDedup failed sid=") + sessionId + QStringLiteral(" tool=") +
            tool + QStringLiteral(" attempt=") + QString::number(attempt) + QStringLiteral(" err=") + error);
    };
    co_await consumeWithRetries(filters, onFailure);
}

// Consumes all rows of the session that are in `status`, whatever their tool. As the write is
// retried until it hits something, a session without such rows costs all four tries.
QCoro::Task<> PermissionRows::markPermissionsConsumedForSession(QString sessionId, QString status)
{
    const std::optional<QString> userId = m_account.writableAccount();
    if (!userId)
        co_return;
    BackendQuery filters(kPermissions);
    filters.eq(QStringLiteral("user_id"), *userId)
        .eq(QStringLiteral("session_id"), sessionId)
        .eq(QStringLiteral("status"), status);
    const auto onFailure = [](int attempt, const QString& error) {
        log(QStringLiteral("Failed to mark consumed (attempt ") + QString::number(attempt) + QStringLiteral("): ") +
            error);
    };
    co_await consumeWithRetries(filters, onFailure);
}

// One try is enough here: a known id means that the row has been written, so there is no late
// insert to wait for as in consumeWithRetries(). If the row has left `status`, nothing changes and
// nothing is logged.
QCoro::Task<> PermissionRows::markSinglePermissionConsumed(qint64 rowId, QString status)
{
    if (!m_client)
        co_return;
    BackendQuery filters(kPermissions);
    filters.eq(QStringLiteral("id"), QString::number(rowId)).eq(QStringLiteral("status"), status);
    const BackendResponse answer = co_await m_client->update(filters, consumePayload());
    if (!answer.ok())
        log(QStringLiteral("markSinglePermissionConsumed failed id=") + QString::number(rowId) +
            QStringLiteral(" err=") + answer.error->description());
}

// Ends the given rows with the answer given here, in one update for all of them. Rows the phone
// has already approved or denied are included, and their decision is replaced; rows already
// consumed keep theirs.
QCoro::Task<> PermissionRows::consumeAnsweredRows(QList<qint64> rowIds, std::optional<QString> decision)
{
    if (!m_client || rowIds.isEmpty())
        co_return;
    QStringList ids;
    for (const qint64 id : rowIds)
        ids << QString::number(id);
    BackendQuery filters(kPermissions);
    filters.in(QStringLiteral("id"), ids).in(QStringLiteral("status"), openStatuses());
    const BackendResponse answer = co_await m_client->update(filters, answeredPayload(decision));
    if (!answer.ok())
        log(QStringLiteral("consume answered permission rows failed ids=") + ids.join(u',') + QStringLiteral(" err=") +
            answer.error->description());
}

// Does the same as consumeAnsweredRows() for a request whose row ids are not known: it finds the
// rows by content and by creation time. The time limit keeps a later request of the same text out.
QCoro::Task<> PermissionRows::consumeAnsweredRequest(QString sessionId, QString tool,
                                                     std::optional<QString> description, QDateTime createdBy,
                                                     std::optional<QString> decision)
{
    const std::optional<QString> userId = m_account.writableAccount();
    if (!userId)
        co_return;
    // With `createdBy` at 12:00:05.400 the limit would go out as 12:00:05 and miss a row created
    // at 05.400; with the added second it goes out as 12:00:06. An identical request made within
    // that extra second is covered as well.
    BackendQuery filters = requestRows(*userId, sessionId, tool, description);
    // Times go out to the whole second: a second more still covers the request's own row.
    filters.in(QStringLiteral("status"), openStatuses())
        .lte(QStringLiteral("created_at"), BackendRows::timestampText(createdBy.addSecs(1)));
    const BackendResponse answer = co_await m_client->update(filters, answeredPayload(decision));
    if (!answer.ok())
        log(QStringLiteral("consume answered permission request failed sid=") + sessionId + QStringLiteral(" tool=") +
            tool + QStringLiteral(" err=") + answer.error->description());
}

QCoro::Task<std::optional<QJsonArray>> PermissionRows::selectRows(BackendQuery query, QString failurePrefix)
{
    // m_alive goes along with the request. The sweeps use members right after awaiting this and
    // test only whether rows came back, so no rows must end them.
    return answeredRows(m_client->select(std::move(query)), m_alive,
                        [failurePrefix](const QString& problem) { log(failurePrefix + problem); });
}

QCoro::Task<bool> PermissionRows::consumePendingRows(QStringList ids, QString failurePrefix)
{
    // The status is tested again in the write because time has passed since the ids were selected:
    // a row the phone answered in between is no longer pending and keeps its answer.
    BackendQuery filters(kPermissions);
    filters.eq(QStringLiteral("user_id"), m_account.userId().value_or(QString()))
        .in(QStringLiteral("id"), ids)
        .eq(QStringLiteral("status"), kPending);
    const BackendResponse answer = co_await m_client->update(filters, consumePayload());
    if (!answer.ok())
        log(failurePrefix + answer.error->description());
    // True means that the write went through, not that it changed a row, so the counts the callers
    // log are of the ids sent.
    co_return answer.ok();
}

// The sweeps ask this for each row after their select has answered, so a prompt that arrived here
// during the wait is spared too.
bool PermissionRows::isLocallyPending(const QString& sessionId, const QString& tool,
                                        const std::optional<QString>& description) const
{
    return m_isLocallyPending(sessionId, tool, description);
}

// ── Stale rows ───────────────────────────────────────────────────────────────────────────────

QCoro::Task<> PermissionRows::cleanupStalePermissions(qint64 olderThanSecs)
{
    // Cleans in three steps: old pending rows, then sessions that have long stood in the
    // "permission" state, then sessions in that state without a tool. A failed step is logged and
    // does not stop the next.
    const std::optional<QString> userId = m_account.writableAccount();
    if (!userId)
        co_return;
    const std::weak_ptr<const bool> alive = m_alive;
    // Taken once, so that the first two steps judge by the same moment. With 300 seconds at
    // 12:00:00, what is older than 11:55:00 is stale.
    const QString cutOff = BackendRows::timestampText(m_clock->now().addSecs(-olderThanSecs));
    co_await cleanupStalePermissionRows(*userId, cutOff, olderThanSecs);
    if (alive.expired())
        co_return;
    co_await cleanupStaleSessionPrompts(*userId, cutOff, olderThanSecs);
    if (alive.expired())
        co_return;
    // The step before has already moved tool-less sessions older than `cutOff` to "completed".
    // With a longer `olderThanSecs` this one catches those between 30 seconds and that age, which
    // go back to "active" because the session itself may still be running.
    BackendQuery promptless(QStringLiteral("sessions"));
    promptless.eq(QStringLiteral("user_id"), *userId)
        .eq(QStringLiteral("state"), QStringLiteral("permission"))
        .isNull(QStringLiteral("permission_tool"))
        .lt(QStringLiteral("updated_at"), BackendRows::timestampText(m_clock->now().addSecs(-kPromptlessSeconds)));
    const BackendResponse answer = co_await m_client->update(promptless, sessionPromptReset(QStringLiteral("active")));
    if (!alive.expired() && !answer.ok())
        log(QStringLiteral("Failed to clear null-tool permission rows: ") + answer.error->description());
}

QCoro::Task<> PermissionRows::consumeResolvedSessionPermissionRows(QSet<QString> sessionIds)
{
    // Unlike the stale sweeps, this does not ask whether a prompt still waits here: the caller
    // vouches that the sessions are resolved, and all their pending rows go.
    const std::optional<QString> userId = m_account.writableAccount();
    if (!m_client || sessionIds.isEmpty() || !userId)
        co_return;
    const QString failure = QStringLiteral("Failed to consume resolved-session permissions: ");
    QStringList sessions(sessionIds.begin(), sessionIds.end());
    // A QSet has no fixed order; sorting makes the same sessions give the same query.
    sessions.sort();
    BackendQuery query(kPermissions);
    query.select(QStringLiteral("id"))
        .eq(QStringLiteral("user_id"), *userId)
        .eq(QStringLiteral("status"), kPending)
        .in(QStringLiteral("session_id"), sessions);
    const std::optional<QJsonArray> rows = co_await selectRows(query, failure);
    if (!rows)
        co_return;
    QStringList ids;
    for (const QJsonValue& value : *rows)
        if (const std::optional<qint64> id = optionalId(value.toObject()))
            ids << QString::number(*id);
    if (ids.isEmpty())
        co_return;
    const bool consumed = co_await consumePendingRows(ids, failure);
    if (consumed)
        Log::realtime(QStringLiteral("consumed resolved-session permission rows count=") + QString::number(ids.size()));
}

// Selects the old pending rows first instead of updating them by age, because only this side can
// tell which of them still stand for a waiting prompt.
QCoro::Task<> PermissionRows::cleanupStalePermissionRows(QString userId, QString cutOff, qint64 olderThanSecs)
{
    const QString failure = QStringLiteral("Failed to cleanup stale permissions: ");
    BackendQuery query(kPermissions);
    query.select(QStringLiteral("id,session_id,tool_name,description"))
        .eq(QStringLiteral("user_id"), userId)
        .eq(QStringLiteral("status"), kPending)
        .lt(QStringLiteral("created_at"), cutOff);
    const std::optional<QJsonArray> rows = co_await selectRows(query, failure);
    if (!rows)
        co_return;
    QStringList ids;
    for (const QJsonValue& value : *rows) {
        const QJsonObject row = value.toObject();
        const std::optional<qint64> id = optionalId(row);
        const QString sid = row.value(QLatin1String("session_id")).toString();
        const QString tool = row.value(QLatin1String("tool_name")).toString();
        if (!id)
            continue;
        // Age alone does not make a request stale: a prompt may wait here longer than the limit,
        // and consuming its row would take it away from the phone.
        if (isLocallyPending(sid, tool, optionalText(row, "description"))) {
            Log::realtime(QStringLiteral("skip stale permission cleanup for locally pending prompt sid=") + sid +
                        QStringLiteral(" id=") + QString::number(*id) + QStringLiteral(" tool=") + tool);
            continue;
        }
        ids << QString::number(*id);
    }
    if (ids.isEmpty())
        co_return;
    const bool consumed = co_await consumePendingRows(ids, failure);
    if (consumed)
        Log::realtime(QStringLiteral("cleaned stale remote permission rows count=%1 olderThan=%2s")
                        .arg(ids.size())
                        .arg(olderThanSecs));
}

// The counterpart for session rows, which carry the prompt in their own columns. It ends stale
// ones as "completed", whereas the other resets here go to "active".
QCoro::Task<> PermissionRows::cleanupStaleSessionPrompts(QString userId, QString cutOff, qint64 olderThanSecs)
{
    const std::weak_ptr<const bool> alive = m_alive;
    const QString failure = QStringLiteral("Failed to cleanup stale session permissions: ");
    BackendQuery query(QStringLiteral("sessions"));
    query.select(QStringLiteral("session_id,permission_tool,permission_description"))
        .eq(QStringLiteral("user_id"), userId)
        .eq(QStringLiteral("state"), QStringLiteral("permission"))
        .lt(QStringLiteral("updated_at"), cutOff);
    const std::optional<QJsonArray> rows = co_await selectRows(query, failure);
    if (!rows)
        co_return;
    QStringList sessionIds;
    for (const QJsonValue& value : *rows) {
        const QJsonObject row = value.toObject();
        const QString sid = row.value(QLatin1String("session_id")).toString();
        const std::optional<QString> tool = optionalText(row, "permission_tool");
        // Without a tool there is nothing to compare with the local prompts, so such a session is
        // cleaned by its age alone.
        if (tool && isLocallyPending(sid, *tool, optionalText(row, "permission_description"))) {
            Log::realtime(QStringLiteral("skip stale session cleanup for locally pending prompt sid=") + sid +
                        QStringLiteral(" tool=") + *tool);
            continue;
        }
        if (!sid.isEmpty())
            sessionIds << sid;
    }
    if (sessionIds.isEmpty())
        co_return;
    // The state is asked for again, so a session that left "permission" since the select is not
    // marked completed.
    BackendQuery filters(QStringLiteral("sessions"));
    filters.eq(QStringLiteral("user_id"), userId)
        .in(QStringLiteral("session_id"), sessionIds)
        .eq(QStringLiteral("state"), QStringLiteral("permission"));
    const std::optional<BackendResponse> updated = co_await answered(
        m_client->update(filters, sessionPromptReset(QStringLiteral("completed"))), alive,
        [&](const QString& why) { log(failure + why); });
    if (!updated)
        co_return;
    Log::realtime(QStringLiteral("cleaned stale session permission rows count=%1 olderThan=%2s")
                    .arg(sessionIds.size())
                    .arg(olderThanSecs));
}

// Returns the account's pending rows as they stand. An empty list can also mean that there is no
// writable account or that the query failed, so it does not prove that nothing is pending.
QCoro::Task<QList<PendingPermissionRecord>> PermissionRows::checkPendingPermissions()
{
    const std::optional<QString> userId = m_account.writableAccount();
    if (!userId)
        co_return {};
    BackendQuery query(kPermissions);
    query.select(QStringLiteral("id,session_id,tool_name,description,created_at"))
        .eq(QStringLiteral("user_id"), *userId)
        .eq(QStringLiteral("status"), kPending);
    const BackendResponse answer = co_await m_client->select(query);
    if (const std::optional<QString> problem = answer.rowsProblem()) {
        log(QStringLiteral("checkPendingPermissions failed: ") + *problem);
        co_return {};
    }
    QList<PendingPermissionRecord> records;
    for (const QJsonValue& value : answer.value.toArray()) {
        const QJsonObject row = value.toObject();
        const std::optional<QString> created = optionalText(row, "created_at");
        // A row without a usable id or time is still returned with that field empty; unlike in the
        // sweeps, it is up to the caller to deal with it.
        records.append({.id = optionalId(row),
                        .sessionId = row.value(QLatin1String("session_id")).toString(),
                        .tool = row.value(QLatin1String("tool_name")).toString(),
                        .description = optionalText(row, "description"),
                        .createdAt = created ? BackendRows::parseTimestampText(*created) : std::nullopt});
    }
    co_return records;
}

// Consumes a session's pending rows that are more than `windowSecs` older than its newest one.
// Rows within the window count as one batch and stay together.
QCoro::Task<> PermissionRows::consumeOlderPermissionBatchRows(QString sessionId, double windowSecs)
{
    const std::optional<QString> userId = m_account.writableAccount();
    if (!userId)
        co_return;
    const QString failure = QStringLiteral("consumeOlderPermissionBatchRows failed sid=") + sessionId +
                            QStringLiteral(" err=");
    BackendQuery query(kPermissions);
    query.select(QStringLiteral("id,tool_name,description,created_at"))
        .eq(QStringLiteral("user_id"), *userId)
        .eq(QStringLiteral("session_id"), sessionId)
        .eq(QStringLiteral("status"), kPending);
    const std::optional<QJsonArray> rows = co_await selectRows(query, failure);
    if (!rows)
        co_return;
    struct Dated {
        QJsonObject row;
        QDateTime created;
    };
    QList<Dated> dated;
    for (const QJsonValue& value : *rows) {
        const QJsonObject row = value.toObject();
        const std::optional<QString> text = optionalText(row, "created_at");
        const auto created = text ? BackendRows::parseTimestampText(*text) : std::nullopt;
        // A row without a readable time cannot be placed before or after the others, and one
        // without an id could not be updated; both are left as they are.
        if (created && optionalId(row))
            dated.append({row, *created});
    }
    if (rows->size() < 2 || dated.isEmpty())
        co_return;
    const auto newest = std::max_element(dated.begin(), dated.end(),
                                         [](const Dated& a, const Dated& b) { return a.created < b.created; });
    // The age is measured from the newest row and not from this machine's clock. With a window of
    // 2.5 seconds and the newest row at 12:00:10.000 the limit is 12:00:07.500: a row of exactly
    // that time stays, one a millisecond older goes.
    const QDateTime cutOff = newest->created.addMSecs(-qint64(windowSecs * 1000));
    QStringList ids;
    for (const Dated& entry : dated) {
        if (entry.created >= cutOff)
            continue;
        const qint64 id = *optionalId(entry.row);
        const QString tool = entry.row.value(QLatin1String("tool_name")).toString();
        if (isLocallyPending(sessionId, tool, optionalText(entry.row, "description"))) {
            Log::realtime(QStringLiteral("skip consuming older Codex permission row still locally pending sid=") +
                        sessionId + QStringLiteral(" id=") + QString::number(id) + QStringLiteral(" tool=") + tool);
            continue;
        }
        ids << QString::number(id);
    }
    if (ids.isEmpty())
        co_return;
    const bool consumed = co_await consumePendingRows(ids, failure);
    if (consumed)
        Log::realtime(QStringLiteral("consumed older Codex permission batch rows sid=") + sessionId +
                    QStringLiteral(" count=") + QString::number(ids.size()));
}

// Takes back a question that was published as a permission: first its pending row, then the
// session's prompt fields. The second step runs even when the first failed, so that the session
// does not stay in the "permission" state for it.
QCoro::Task<> PermissionRows::discardAskUserQuestionPermission(QString sessionId, std::optional<qint64> rowId,
                                                                 std::optional<QString> description)
{
    const std::optional<QString> userId = m_account.writableAccount();
    if (!userId)
        co_return;
    const std::weak_ptr<const bool> alive = m_alive;
    BackendQuery rows(kPermissions);
    rows.eq(QStringLiteral("user_id"), *userId);
    // A known id settles which row is meant, and session and description are then not compared.
    // Without one, the session's pending questions are taken, narrowed by the description if there
    // is one.
    if (rowId)
        rows.eq(QStringLiteral("id"), QString::number(*rowId));
    else
        rows.eq(QStringLiteral("session_id"), sessionId);
    rows.eq(QStringLiteral("tool_name"), kAskUserQuestion);
    if (!rowId && description)
        rows.eq(QStringLiteral("description"), *description);
    rows.eq(QStringLiteral("status"), kPending);
    const BackendResponse consumed = co_await m_client->update(rows, consumePayload());
    if (alive.expired())
        co_return;
    if (!consumed.ok())
        log(QStringLiteral("discard AskUserQuestion permission row failed sid=") + sessionId + QStringLiteral(": ") +
            consumed.error->description());
    BackendQuery session(QStringLiteral("sessions"));
    // The tool is part of the filter so that a prompt of another tool, which may have taken the
    // session's place meanwhile, is not cleared.
    session.eq(QStringLiteral("user_id"), *userId)
        .eq(QStringLiteral("session_id"), sessionId)
        .eq(QStringLiteral("state"), QStringLiteral("permission"))
        .eq(QStringLiteral("permission_tool"), kAskUserQuestion);
    QJsonObject reset = sessionPromptReset(QStringLiteral("active"));
    reset.insert(QStringLiteral("updated_at"), BackendRows::timestampText(m_clock->now()));
    const BackendResponse cleared = co_await m_client->update(session, reset);
    if (!alive.expired() && !cleared.ok())
        log(QStringLiteral("clear AskUserQuestion session permission state failed sid=") + sessionId +
            QStringLiteral(": ") + cleared.error->description());
}

// ── Row checks ───────────────────────────────────────────────────────────────────────────────

QCoro::Task<bool> PermissionRows::anyPermissionRow(BackendQuery query, bool onFailure, QString failurePrefix)
{
    query.select(QStringLiteral("id")).limit(1);
    const BackendResponse answer = co_await m_client->select(query);
    if (const std::optional<QString> problem = answer.rowsProblem()) {
        log(failurePrefix + *problem);
        co_return onFailure;
    }
    co_return !answer.value.toArray().isEmpty();
}

// With a row id only that row counts, and session and tool are ignored. Without a client the
// answer is false, but a failed query gives true.
QCoro::Task<bool> PermissionRows::pendingPermissionRowExists(QString userId, QString sessionId, QString tool,
                                                               std::optional<qint64> rowId)
{
    if (!m_client)
        co_return false;
    BackendQuery query(kPermissions);
    query.eq(QStringLiteral("user_id"), userId);
    if (rowId)
        query.eq(QStringLiteral("id"), QString::number(*rowId));
    else
        query.eq(QStringLiteral("session_id"), sessionId).eq(QStringLiteral("tool_name"), tool);
    query.eq(QStringLiteral("status"), kPending);
    // A push too many is better than a request the phone never hears of.
    co_return co_await anyPermissionRow(query, true, QStringLiteral("pending permission check failed: "));
}

// Here doubt counts as no: without an account or after a failed query, no matching row is
// reported.
QCoro::Task<bool> PermissionRows::hasMatchingPendingPermissionRow(QString sessionId, QString tool,
                                                                    std::optional<QString> description)
{
    const std::optional<QString> userId = m_account.writableAccount();
    if (!userId)
        co_return false;
    BackendQuery query = requestRows(*userId, sessionId, tool, description);
    query.eq(QStringLiteral("status"), kPending);
    co_return co_await anyPermissionRow(
        query, false, QStringLiteral("pending permission match check failed sid=") + sessionId + QStringLiteral(": "));
}

// Here doubt counts as yes: without an account or after a failed query, the caller must not
// conclude that the session has no pending rows left.
QCoro::Task<bool> PermissionRows::hasPendingPermissionRows(QString sessionId)
{
    const std::optional<QString> userId = m_account.writableAccount();
    if (!userId)
        co_return true;
    BackendQuery query(kPermissions);
    query.eq(QStringLiteral("user_id"), *userId)
        .eq(QStringLiteral("session_id"), sessionId)
        .eq(QStringLiteral("status"), kPending);
    co_return co_await anyPermissionRow(query, true, QStringLiteral("pending permission sweep check failed: "));
}

// Sets the session back to "active" if it still stands in "permission". An update that matches no
// row is ok() and ends the loop: the session has then already moved on.
QCoro::Task<> PermissionRows::clearResolvedPermissionSessionState(QString sessionId)
{
    const std::optional<QString> userId = m_account.writableAccount();
    if (!userId)
        co_return;
    const std::weak_ptr<const bool> alive = m_alive;
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        BackendQuery filters(QStringLiteral("sessions"));
        filters.eq(QStringLiteral("user_id"), *userId)
            .eq(QStringLiteral("session_id"), sessionId)
            .eq(QStringLiteral("state"), QStringLiteral("permission"));
        // Built anew in each round, so that `updated_at` is the time of the write that succeeds
        // and not of the first try.
        const QJsonObject reset{{QStringLiteral("state"), QStringLiteral("active")},
                                {QStringLiteral("permission_tool"), QJsonValue::Null},
                                {QStringLiteral("permission_description"), QJsonValue::Null},
                                {QStringLiteral("updated_at"), BackendRows::timestampText(m_clock->now())}};
        const BackendResponse answer = co_await m_client->update(filters, reset);
        if (alive.expired() || answer.ok())
            co_return;
        Log::realtime(QStringLiteral("clear resolved permission session state failed (attempt %1/%2) sid=")
                        .arg(attempt + 1)
                        .arg(kAttempts) +
                    sessionId + QStringLiteral(": ") + answer.error->description());
        if (attempt + 1 < kAttempts) {
            // Doubles the wait: 100 ms after the first failure, 200 ms after the second. The third
            // is the last, and nothing follows that would be worth waiting for.
            co_await QCoro::sleepFor(std::chrono::milliseconds(100 << attempt));
            if (alive.expired())
                co_return;
        }
    }
}

// Puts a row back to waiting, but only while it is still in `expectedStatus`, so a change made by
// someone else in the meantime is not undone.
QCoro::Task<> PermissionRows::restorePermissionPending(qint64 rowId, QString expectedStatus)
{
    if (!m_client)
        co_return;
    BackendQuery filters(kPermissions);
    filters.eq(QStringLiteral("id"), QString::number(rowId)).eq(QStringLiteral("status"), expectedStatus);
    // The answer goes together with the status: a pending row that kept its decision or response
    // time would look answered.
    const QJsonObject pending{{QStringLiteral("status"), QStringLiteral("pending")},
                              {QStringLiteral("decision"), QJsonValue::Null},
                              {QStringLiteral("responded_at"), QJsonValue::Null}};
    const BackendResponse answer = co_await m_client->update(filters, pending);
    if (!answer.ok())
        Log::console(lcBackend, "Vestibrook",
                     QStringLiteral("restorePermissionPending failed id=") + QString::number(rowId) +
                         QStringLiteral(" err=") + answer.error->description());
}
