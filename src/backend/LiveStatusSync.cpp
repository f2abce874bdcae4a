/*
 * Writes a session's live status and its terminal screen state to the one `session_live_status`
 * row they share, and picks the sessions whose screens are to be scanned. A status goes from
 * `enqueue` through the sequencer to `write`, where `admit` holds it against the ledger's last
 * accepted status and the account; once the backend takes it, the ledger records it and the
 * reports are told. A screen state skips the sequencer and is ordered by its capture time alone.
 * Both writes watch `m_alive`, because this object may be gone when the backend answers.
 */
#include "backend/LiveStatusSync.h"

#include "backend/AccountLink.h"
#include "backend/BackendClient.h"
#include "backend/MirrorOrders.h"
#include "backend/BackendRows.h"
#include "backend/LiveStatusThrottle.h"
#include "backend/SessionRowMirror.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/TextUtil.h"
#include "shared/SessionIds.h"

#include <QJsonDocument>

#include <algorithm>

namespace {

constexpr double kLiveStatusIntervalSeconds = 0.8;
// Cuts only what is sent: the ledger keeps the full text, so the throttle compares uncut inputs
// and can tell apart two that share their first 300 characters.
constexpr qsizetype kToolInputCharacters = 300;

/// While a question is open only its answer ends the hold: another question, idle, or work that
/// started anew. Anything else would hide the question on the phone.
bool passesQuestionHold(const LiveStatusUpdate& update)
{
    // An "active" without a start time is held back, as it may only report a tool of the work that
    // asked the question.
    return update.state == QLatin1String("question") || update.state == QLatin1String("idle")
           || (update.state == QLatin1String("active") && update.startedAt);
}

QJsonObject liveStatusPayload(const LiveStatusUpdate& update, const QString& userId,
                              const QString& deviceId, const QDateTime& now)
{
    QJsonObject payload{{QStringLiteral("user_id"), userId},
                        {QStringLiteral("session_id"), update.sessionId},
                        {QStringLiteral("state"), update.state},
                        {QStringLiteral("device_id"), deviceId},
                        {QStringLiteral("updated_at"), BackendRows::timestampText(now)},
                        {QStringLiteral("input_tokens"), update.inputTokens},
                        {QStringLiteral("output_tokens"), update.outputTokens}};
    // A missing optional value leaves its key out instead of sending null, so the upsert does not
    // touch that column.
    if (update.tool)
        payload.insert(QStringLiteral("current_tool"), *update.tool);
    if (update.toolInput)
        payload.insert(QStringLiteral("tool_input"), TextUtil::firstCharacters(*update.toolInput, kToolInputCharacters));
    if (update.startedAt)
        payload.insert(QStringLiteral("started_at"), BackendRows::timestampText(*update.startedAt));
    // Three outcomes: a question with data sends it as compact JSON text, a question without data
    // leaves the column alone, and any other state without data sends null, which takes the old
    // question off the row.
    const QLatin1String questionKey("question_data");
    if (update.questionData)
        payload.insert(questionKey, QString::fromUtf8(QJsonDocument(*update.questionData).toJson(QJsonDocument::Compact)));
    else if (update.state != QLatin1String("question"))  // a question write never clears the question
        payload.insert(questionKey, QJsonValue::Null);
    return payload;
}


// Stands in for the activity of a live session that has no readable time; a finished one in that
// case never becomes a target.
const QDateTime kDistantPast(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);

/// The first of the row's times that reads as one.
std::optional<QDateTime> lastActivityOf(const SessionRow& row)
{
    // The order is a preference, not a search for the latest: a readable user message time wins
    // even over a newer `updatedAt`. Blank or unreadable text falls through to the next.
    for (const auto& text : {row.lastUserMessageTime, std::optional(row.updatedAt), row.lastModified}) {
        if (!text || text->trimmed().isEmpty())
            continue;
        if (const auto time = BackendRows::parseTimestampText(*text))
            return time;
    }
    return std::nullopt;
}

/// The capture time a state names in its "updatedAt", else the caller's, else now.
QDateTime stateTimeOf(const std::optional<QVariantMap>& tuiState, const std::optional<QDateTime>& capturedAt,
                      const QDateTime& now)
{
    if (tuiState) {
        const QVariant updatedAt = tuiState->value(QStringLiteral("updatedAt"));
        // Only text counts here; a value of another type, or text that does not parse, falls back
        // to `capturedAt`.
        if (updatedAt.typeId() == QMetaType::QString) {
            if (const auto time = BackendRows::parseTimestampText(updatedAt.toString()))
                return *time;
        }
    }
    return capturedAt.value_or(now);
}

// Gives no target for a session without an agent type. A live session passes whatever its age; a
// finished one must have been active within `maxAgeSeconds`. With a limit of 60, activity 90000 ms
// ago makes 90 s and is dropped, while exactly 60 s still passes.
std::optional<TerminalTuiScanTarget> tuiScanTarget(const SessionRow& row, const QDateTime& now,
                                                                         double maxAgeSeconds)
{
    const QString agentType = row.agentType.trimmed();
    if (agentType.isEmpty())
        return std::nullopt;
    const QString state = row.state.toLower();
    const bool isLive = state == QLatin1String("active") || state == QLatin1String("permission")
                        || state == QLatin1String("compacting");
    const std::optional<QDateTime> activity = lastActivityOf(row);
    // A finished session without a readable time counts as long gone.
    if (!isLive && (!activity || static_cast<double>(activity->msecsTo(now)) / 1000.0 > maxAgeSeconds))
        return std::nullopt;
    return TerminalTuiScanTarget{.sessionId = row.sessionId,
                                 .projectPath = row.projectPath,
                                 .agentType = agentType,
                                 .lastActivity = activity.value_or(kDistantPast),
                                 .isLive = isLive};
}

}  // namespace

LiveStatusSync::LiveStatusSync(const MirrorParts& parts, const SessionRowMirror& sessionRows, Reports& reports)
    : m_client(parts.client),
      m_deviceId(parts.deviceId),
      m_clock(parts.clock),
      m_account(parts.account),
      m_sessionRows(sessionRows),
      m_reports(reports)
{
}

LiveStatusSync::~LiveStatusSync() = default;

// Afterwards the session counts as new: no question hold applies to its next status, and its next
// capture is accepted whatever its time.
void LiveStatusSync::forget(const QString& sessionId)
{
    m_ledger.forget(sessionId);
}

// The records describe rows of the account left behind; kept, they would hold or throttle the
// first writes for the next one.
void LiveStatusSync::forgetAccount()
{
    m_ledger.clear();
}

// ── Status writes ────────────────────────────────────────────────────────────────────────────

QCoro::Task<> LiveStatusSync::enqueue(LiveStatusUpdate update)
{
    // Copied before `update` is moved into the operation below, since the id is still needed as
    // the sequencer's key.
    const QString sessionId = update.sessionId;
    // The operation's frame owns its arguments: the sequencer may drop the callable while it runs.
    LiveStatusSyncSequencer::Operation operation = [this, alive = std::weak_ptr<const bool>(m_alive),
                                                    update = std::move(update)] {
        return [](LiveStatusSync* self, std::weak_ptr<const bool> alive, LiveStatusUpdate update) -> QCoro::Task<> {
            // Checked when the operation starts, as this object may have gone while it waited;
            // `self` must not be touched before that.
            if (!alive.expired())
                co_await self->write(std::move(update));
        }(this, alive, update);
    };
    // Nothing after this await uses a member, so it needs no check of `m_alive` when it resumes.
    co_await m_sequencer.enqueue(sessionId, std::move(operation));
}

QCoro::Task<> LiveStatusSync::write(LiveStatusUpdate update)
{
    if (!m_client)
        co_return;
    // One reading serves the throttle, the row's `updated_at` and the ledger. The interval
    // therefore runs from when a write was sent, not from when it was answered, and the ledger
    // orders overlapping writes by the same time.
    const QDateTime now = m_clock.now();
    const auto userId = admit(update, now);
    // A refused update is dropped, not kept for later, and neither report is called for it.
    if (!userId)
        co_return;

    // Taken before the wait, because `this` may be gone after it. The update and the payload's
    // inputs live in the coroutine's frame, but the ledger and the reports may be used only once
    // the check below has passed.
    const std::weak_ptr<const bool> alive(m_alive);
    QJsonObject payload = liveStatusPayload(update, *userId, m_deviceId, now);
    const BackendResponse response = co_await upsertRow(std::move(payload));
    if (alive.expired())
        co_return;
    // A failed write leaves the ledger as it was, so the next update is still measured against the
    // last status the backend really accepted.
    if (!response.ok()) {
        Log::console(lcBackend, "Vestibrook",
                     QStringLiteral("live status sync failed sid=%1 state=%2 err=%3")
                         .arg(SessionIds::logId(update.sessionId), update.state, response.error->description()));
        co_await m_reports.statusFailed(update.sessionId, update.state);
        co_return;
    }
    // Recorded before the report, so whoever reads the ledger in response to `statusWritten` finds
    // this status and its tool.
    m_ledger.record(update.sessionId,
                    {.time = now, .state = update.state, .tool = update.tool, .toolInput = update.toolInput});
    co_await m_reports.statusWritten();
}

// Gives the account to write for, or nothing when the question hold, the throttle or the account
// stands in the way; the caller can't tell which.
std::optional<QString> LiveStatusSync::admit(const LiveStatusUpdate& update, const QDateTime& now) const
{
    const LiveStatusLedger::Record* last = m_ledger.last(update.sessionId);
    // Comes before the throttle and ignores `force`: even a forced "permission" does not get past
    // an open question.
    if (last && last->state == QLatin1String("question") && !passesQuestionHold(update))
        return std::nullopt;
    // Without an earlier record all the `last` fields stay empty, which tells the throttle that
    // this is the session's first status.
    const LiveStatusThrottleInput input{
        .sessionId = update.sessionId,
        .newState = update.state,
        .newTool = update.tool,
        .newToolInput = update.toolInput,
        .lastState = last ? std::optional(last->state) : std::nullopt,
        .lastTool = last ? last->tool : std::nullopt,
        .lastToolInput = last ? last->toolInput : std::nullopt,
        .lastUpload = last ? std::optional(last->time) : std::nullopt,
        .now = now,
        .interval = kLiveStatusIntervalSeconds,
    };
    if (!LiveStatusThrottle::decide(input, update.force).proceed)
        return std::nullopt;
    return m_account.writableAccount();
}

QCoro::Task<BackendResponse> LiveStatusSync::upsertRow(QJsonObject columns)
{
    // Each writer names only its own columns, and the upsert is one statement, so the live status
    // and the terminal screen state of a session never overwrite each other, whatever their order.
    const BackendClient::Upsert options{.onConflict = QStringLiteral("user_id,session_id")};
    // The conflict key allows one row per account and session: the first write of either kind
    // creates it, later ones update it.
    co_return co_await m_client->upsert(QStringLiteral("session_live_status"), columns, options);
}

// ── Scan targets ─────────────────────────────────────────────────────────────────────────────

QList<TerminalTuiScanTarget> LiveStatusSync::tuiScanTargets(const QDateTime& now, int limit,
                                                              double maxAgeSeconds) const
{
    const QList<SessionRow> rows = m_sessionRows.committedRows();
    QList<TerminalTuiScanTarget> targets;
    for (const SessionRow& row : std::as_const(rows)) {
        if (auto target = tuiScanTarget(row, now, maxAgeSeconds))
            targets.append(std::move(*target));
    }
    // Sorted before the cut, so the limit drops the end of the order and not whichever rows the
    // mirror listed last. Of five targets a limit of 3 keeps the first three; a negative limit
    // counts as 0 and leaves none.
    MirrorOrders::sortTuiScanTargets(targets);
    if (targets.size() > limit)
        targets.resize(std::max(limit, 0));
    return targets;
}

// ── Screen state writes ──────────────────────────────────────────────────────────────────────

QCoro::Task<bool> LiveStatusSync::syncTuiState(QString sessionId, std::optional<QVariantMap> tuiState,
                                                 std::optional<QDateTime> capturedAt)
{
    // Checked before the capture time is stored: without an account nothing is written, and a
    // record made here would turn away older captures for no reason. False means the state was not
    // written.
    const auto userId = m_account.writableAccount();
    if (!userId)
        co_return false;
    const QDateTime current = m_clock.now();
    const QDateTime stateTime = stateTimeOf(tuiState, capturedAt, current);
    // Stores the time before the write starts, so an older capture that comes in during the wait
    // is already turned away.
    if (const auto newer = m_ledger.recordCapture(sessionId, stateTime)) {
        Log::console(lcBackend, "Vestibrook",
                     QStringLiteral("tui state stale update skipped sid=%1 stateAt=%2 previous=%3")
                         .arg(SessionIds::logId(sessionId), BackendRows::timestampText(stateTime),
                              BackendRows::timestampText(*newer)));
        co_return true;  // the backend holds a newer capture: nothing of this one is owed
    }

    const std::weak_ptr<const bool> alive(m_alive);
    // The row carries the time of writing; the capture time serves only to order the captures.
    const QString updatedAt = BackendRows::timestampText(current);
    BackendResponse response;
    if (tuiState) {
        QJsonObject columns{{QStringLiteral("user_id"), *userId},
                            {QStringLiteral("session_id"), sessionId},
                            {QStringLiteral("device_id"), m_deviceId},
                            {QStringLiteral("updated_at"), updatedAt},
                            {QStringLiteral("tui_state"), jsonValue(*tuiState)}};
        response = co_await upsertRow(std::move(columns));
    } else {
        // Clearing needs no row of its own: a session without one has nothing to clear.
        BackendQuery row(QStringLiteral("session_live_status"));
        // Both filters are needed to confine the update to this account's row of this session.
        row.eq(QStringLiteral("user_id"), *userId).eq(QStringLiteral("session_id"), sessionId);
        QJsonObject cleared{{QStringLiteral("updated_at"), updatedAt}, {QStringLiteral("tui_state"), QJsonValue::Null}};
        response = co_await m_client->update(std::move(row), std::move(cleared));
    }
    // Only the log depends on this object still being there; the response belongs to the
    // coroutine's frame, so the result below is valid either way.
    if (!alive.expired() && !response.ok())
        Log::console(lcBackend, "Vestibrook",
                     QStringLiteral("tui state sync failed sid=%1 err=%2")
                         .arg(SessionIds::logId(sessionId), response.error->description()));
    co_return response.ok();
}

// Converts by the variant's stored type and calls itself for nested values, so a map holding a
// list of 1 and true becomes an object holding an array of 1 and true.
QJsonValue LiveStatusSync::jsonValue(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        // Passed as a 64-bit integer and not as a double, which is exact for every integer only up
        // to 2^53.
        return QJsonValue(value.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble();
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        QJsonObject object;
        // `toMap` also converts a hash, so both kinds share this loop.
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            object.insert(it.key(), jsonValue(it.value()));
        return object;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        QJsonArray array;
        for (const QVariant& item : value.toList())
            array.append(jsonValue(item));
        return array;
    }
    // An empty variant becomes an explicit null, so its key stays in the object around it.
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
        return QJsonValue::Null;
    case QMetaType::QJsonValue:
    case QMetaType::QJsonObject:
    case QMetaType::QJsonArray:
        return value.toJsonValue();
    // Other types go out as their text, which is empty when Qt has no string conversion for them.
    default:
        return value.toString();
    }
}
