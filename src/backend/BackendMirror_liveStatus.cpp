/*
 * Writes a session's live status to the `session_live_status` table. An update is queued under its
 * session id, then has to pass the question hold, the throttle and the check for a device and user
 * id before it becomes a JSON row and is upserted. Only a successful upsert is recorded in the
 * ledger, and that record is what the next update of the session is compared with. Success is
 * followed by the active push for the live activity, failure by the terminal fallback push.
 */
#include "backend/BackendMirrorPrivate.h"

#include "backend/BackendClient.h"
#include "backend/BackendRows.h"
#include "backend/LiveStatusThrottle.h"
#include "platform/Log.h"
#include "platform/TextUtil.h"

#include <QJsonDocument>
#include <QPointer>

namespace {

constexpr double kLiveStatusIntervalSeconds = 0.8;
constexpr qsizetype kToolInputCharacters = 300;

/// While a question is open only its answer ends the hold: another question, idle, or work that
/// started anew. Anything else would hide the question on the phone.
bool passesQuestionHold(const BackendMirror::LiveStatusUpdate& update)
{
    // An `active` update without `startedAt` is held back, since it does not report a new start.
    // With the last state `question`, `active` plus a start time passes and `active` alone is
    // dropped.
    return update.state == QLatin1String("question") || update.state == QLatin1String("idle")
           || (update.state == QLatin1String("active") && update.startedAt);
}

QJsonObject liveStatusPayload(const BackendMirror::LiveStatusUpdate& update, const QString& userId,
                              const QString& deviceId, const QDateTime& now)
{
    QJsonObject payload{{QStringLiteral("user_id"), userId},
                        {QStringLiteral("session_id"), update.sessionId},
                        {QStringLiteral("state"), update.state},
                        {QStringLiteral("device_id"), deviceId},
                        {QStringLiteral("updated_at"), BackendRows::timestampText(now)},
                        {QStringLiteral("input_tokens"), update.inputTokens},
                        {QStringLiteral("output_tokens"), update.outputTokens}};
    // An unset optional leaves its key out of the payload altogether, unlike `question_data`
    // below, which can be sent as an explicit null.
    if (update.tool)
        payload.insert(QStringLiteral("current_tool"), *update.tool);
    if (update.toolInput)
        payload.insert(QStringLiteral("tool_input"), TextUtil::firstCharacters(*update.toolInput, kToolInputCharacters));
    if (update.startedAt)
        payload.insert(QStringLiteral("started_at"), BackendRows::timestampText(*update.startedAt));
    // The question travels as compact JSON text inside a string, not as a nested object. Without
    // data, `idle` or `active` sends null, while a `question` update leaves the key out.
    const QLatin1String questionKey("question_data");
    if (update.questionData)
        payload.insert(questionKey, QString::fromUtf8(QJsonDocument(*update.questionData).toJson(QJsonDocument::Compact)));
    else if (update.state != QLatin1String("question"))  // a question write never clears the question
        payload.insert(questionKey, QJsonValue::Null);
    return payload;
}

// A free coroutine keeps `update` in its own frame, so the data outlives the lambda that started
// it. The pointer is tested once, before the call; the member called must guard itself after its
// own awaits.
QCoro::Task<> runLiveStatus(QPointer<BackendMirror> uploader, BackendMirror::LiveStatusUpdate update,
                            QCoro::Task<> (BackendMirror::*write)(BackendMirror::LiveStatusUpdate))
{
    if (uploader)
        co_await (uploader.data()->*write)(std::move(update));
}

}  // namespace

QCoro::Task<> BackendMirror::enqueueLiveStatus(LiveStatusUpdate update)
{
    // Copied first, because the capture below moves `update` away and its session id could no
    // longer be relied on for `enqueue`.
    const QString sessionId = update.sessionId;
    LiveStatusSyncSequencer::Operation write = [uploader = QPointer<BackendMirror>(this),
                                                update = std::move(update)] {
        return runLiveStatus(uploader, update, &BackendMirror::syncLiveStatus);
    };
    co_await d->m_liveStatusSyncSequencer.enqueue(sessionId, std::move(write));
}

QCoro::Task<> BackendMirror::syncLiveStatus(LiveStatusUpdate update)
{
    if (!d->m_client)
        co_return;
    // One timestamp serves the throttle, the row's `updated_at` and the ledger, so the next
    // interval counts from before the upsert, not from its answer.
    const QDateTime now = this->now();
    const auto userId = admitLiveStatus(update, now);
    if (!userId)
        co_return;

    // The mirror can be destroyed while the upsert is pending, so no member may be touched after
    // the await until this has been tested.
    const QPointer<BackendMirror> alive(this);
    QJsonObject payload = liveStatusPayload(update, *userId, d->m_environment.deviceId, now);
    const BackendResponse response = co_await upsertLiveStatusRow(std::move(payload));
    if (!alive)
        co_return;
    if (!response.ok()) {
        Log::console(lcBackend, "Vestibrook",
                     QStringLiteral("live status sync failed sid=%1 state=%2 err=%3")
                         .arg(update.sessionId.left(8), update.state, response.error->description()));
        co_await pushLiveActivityTerminalFallback(update.sessionId, update.state);
        co_return;
    }
    recordLiveStatus(update, now);
    co_await pushLiveActivityActive(false);
}

// Returns the user id to write under, or nothing when the update is to be dropped. The question
// hold comes before the throttle, and `force` is handed only to the throttle, so a forced update
// cannot break the hold.
std::optional<QString> BackendMirror::admitLiveStatus(const LiveStatusUpdate& update, const QDateTime& now)
{
    const LiveStatusLedger::Record* last = d->m_liveStatus.last(update.sessionId);
    if (last && last->state == QLatin1String("question") && !passesQuestionHold(update))
        return std::nullopt;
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
    const std::optional<QString> userId = cachedUserId();
    if (d->m_environment.deviceId.isEmpty() || !userId || userId->isEmpty())
        return std::nullopt;
    return userId;
}

// The tool input is recorded in full although the row carries just its first 300 characters, so
// the throttle is handed uncut text on both sides.
void BackendMirror::recordLiveStatus(const LiveStatusUpdate& update, const QDateTime& now)
{
    d->m_liveStatus.record(update.sessionId,
                           {.time = now, .state = update.state, .tool = update.tool, .toolInput = update.toolInput});
}

// The conflict key is user and session without the device, so a write from a second device lands
// on the same row and replaces its `device_id`.
QCoro::Task<BackendResponse> BackendMirror::upsertLiveStatusRow(QJsonObject columns)
{
    // Each writer names only its own columns, and the upsert is one statement, so the live status
    // and the terminal screen state of a session never overwrite each other, whatever their order.
    const BackendClient::Upsert options{.onConflict = QStringLiteral("user_id,session_id")};
    co_return co_await d->m_client->upsert(QStringLiteral("session_live_status"), columns, options);
}
