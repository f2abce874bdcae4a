/*
 * Carries conversation events from whichever thread emits them to the backend table. Each emit
 * call builds a payload for emitEvent, which under m_lock either holds it until the seed is
 * applied or numbers it into m_pending and schedules a flush. The flush runs on the main thread,
 * takes the pending events as batches and upserts them one by one. Helpers that take a Guard need
 * m_lock held already, and no lock is kept across a co_await.
 */
#include "backend/ConversationEventEmitter.h"

#include "backend/BackendClient.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "transcripts/ConversationInfo.h"

#include <QJsonArray>
#include <QTimer>

using ConversationEvents::ConversationEvent;
using ConversationEvents::EventKind;
using ConversationEvents::EventSeqMaxRow;

namespace {

const QString kTable = QStringLiteral("conversation_events");
const QString kSeedProcedure = QStringLiteral("conversation_event_seq_maxima");

void logEmitter(const QString& message)
{
    Log::console(lcBackend, "Vestibrook", QStringLiteral("ConversationEventEmitter.") + message);
}

AnyCodable text(const QString& value)
{
    return AnyCodable(value);
}

}  // namespace

std::shared_ptr<ConversationEventEmitter> ConversationEventEmitter::create(BackendClient* client, QString userId,
                                                                           Options options)
{
    // The constructor is private, so std::make_shared cannot reach it. The seed is queued only
    // once a shared pointer owns the object, because weak_from_this would still be empty inside
    // the constructor.
    std::shared_ptr<ConversationEventEmitter> emitter(
        new ConversationEventEmitter(client, std::move(userId), options));
    emitter->onMainThread([](ConversationEventEmitter& self) { (void)self.seed(); }, std::chrono::milliseconds(0));
    return emitter;
}

std::shared_ptr<ConversationEventEmitter> ConversationEventEmitter::create(BackendClient* client, QString userId)
{
    return create(client, std::move(userId), Options{});
}

ConversationEventEmitter::ConversationEventEmitter(BackendClient* client, QString userId, Options options)
    : m_client(client), m_userId(std::move(userId)), m_options(options)
{
}

ConversationEventEmitter::~ConversationEventEmitter() = default;

// ── Emitting ─────────────────────────────────────────────────────────────────────────────────

void ConversationEventEmitter::emitUserMessage(const QString& sessionId, qint64 turnNumber, const QString& text,
                                               const std::optional<QStringList>& attachments)
{
    EventPayload payload{{QStringLiteral("text"), ::text(text)}};
    // No value leaves the key out, while a given empty list is sent as an empty array.
    if (attachments)
        payload.emplace(QStringLiteral("attachments"), AnyCodable::fromAny(*attachments));
    emitEvent({sessionId, turnNumber, EventKind::userMessage, std::move(payload)});
}

void ConversationEventEmitter::emitTextComplete(const QString& sessionId, qint64 turnNumber, const QString& blockId,
                                                const std::optional<QString>& textFinal)
{
    EventPayload payload{{QStringLiteral("block_id"), text(blockId)}};
    if (textFinal)
        payload.emplace(QStringLiteral("text_final"), text(*textFinal));
    emitEvent({sessionId, turnNumber, EventKind::textComplete, std::move(payload)});
}

void ConversationEventEmitter::emitPermissionRequest(const QString& sessionId, const QString& requestId,
                                                     const QString& toolName, const QString& description)
{
    // Turn 0 puts a session's requests, resolutions and turn completions on a single counter: with
    // nothing stored, a request, its resolution and a completion get 0, 1 and 2.
    emitEvent({sessionId,
               0,
               EventKind::permissionRequest,
               {{QStringLiteral("request_id"), text(requestId)},
                {QStringLiteral("tool_name"), text(toolName)},
                {QStringLiteral("description"), text(description)}}});
}

void ConversationEventEmitter::emitPermissionResolved(const QString& sessionId, const QString& requestId,
                                                      const QString& decision)
{
    emitEvent({sessionId,
               0,
               EventKind::permissionResolved,
               {{QStringLiteral("request_id"), text(requestId)}, {QStringLiteral("decision"), text(decision)}}});
}

void ConversationEventEmitter::emitTurnAborted(const QString& sessionId, qint64 turnNumber)
{
    emitEvent({sessionId, turnNumber, EventKind::turnAborted, {}});
}

void ConversationEventEmitter::emitTurnComplete(const QString& sessionId,
                                                const ConversationReader::ConversationInfo& conversation)
{
    emitEvent({sessionId,
               0,
               EventKind::turnComplete,
               {{QStringLiteral("stop_reason"), text(conversation.lastMsgType)},
                {QStringLiteral("out_tokens"), AnyCodable(conversation.outputTokens)},
                {QStringLiteral("in_tokens"), AnyCodable(conversation.inputTokens)},
                {QStringLiteral("cache_read_tokens"), AnyCodable(conversation.cacheReadTokens)}}});
}

void ConversationEventEmitter::emitEvent(HeldEvent event)
{
    // The check and the append share one lock with applySeed, so no event can land in m_held after
    // that list has been drained, where nothing would number it.
    Guard guard(m_lock);
    if (m_seeded)
        number(std::move(event), guard);
    else
        m_held.append(std::move(event));
}

qint64 ConversationEventEmitter::nextEventSeq(const QString& sessionId, qint64 turnNumber, const Guard&)
{
    // A key not seen before starts at 0, and the postfix increment hands out the old value. The
    // unnamed Guard parameter shows that the caller holds m_lock; locking the non-recursive mutex
    // again here could deadlock.
    qint64& counter = m_eventSeqCounters[ConversationEvents::counterKey(sessionId, turnNumber)];
    return counter++;
}

void ConversationEventEmitter::number(HeldEvent event, const Guard& guard)
{
    // Must come before the append, which moves the session id out of the event.
    const qint64 seq = nextEventSeq(event.sessionId, event.turnNumber, guard);
    m_pending.append({.sessionId = std::move(event.sessionId),
                      .turnNumber = event.turnNumber,
                      .eventSeq = seq,
                      .kind = event.kind,
                      .payload = std::move(event.payload)});
    scheduleFlush(m_pending.size() >= m_options.maxBatchSize, guard);
}

void ConversationEventEmitter::scheduleFlush(bool now, const Guard&)
{
    // A full batch goes at once even while a timed flush waits; otherwise one flush serves all.
    if (!now && m_flushScheduled)
        return;
    // takeBatches clears this flag under the same lock that empties m_pending, so an event added
    // after a take schedules a flush of its own.
    m_flushScheduled = true;
    onMainThread([](ConversationEventEmitter& self) { (void)self.flush(); },
                 now ? std::chrono::milliseconds(0) : m_options.flushInterval);
}

void ConversationEventEmitter::onMainThread(std::function<void(ConversationEventEmitter&)> step,
                                            std::chrono::milliseconds delay)
{
    // Emits may come from threads without an event loop, where a timer would not fire, so the
    // timer is started from the main queue. The locked pointer lasts only for the call to step; a
    // coroutine started there must keep the emitter alive itself.
    MainQueue::post([weak = weak_from_this(), step = std::move(step), delay] {
        QTimer::singleShot(delay, [weak, step] {
            if (const auto self = weak.lock())
                step(*self);
        });
    });
}

// ── Seeding ──────────────────────────────────────────────────────────────────────────────────

bool ConversationEventEmitter::isSeeded() const
{
    Guard guard(m_lock);
    return m_seeded;
}

QCoro::Task<> ConversationEventEmitter::seed()
{
    if (!m_client || m_userId.isEmpty())
        co_return;  // nothing could be sent: the events stay held and are dropped with the emitter
    // Holds the emitter across the await, since the step that called this has released its own
    // pointer by the time the answer arrives.
    const auto self = shared_from_this();
    const QJsonObject noArguments;
    const BackendResponse answer = co_await m_client->rpc(kSeedProcedure, noArguments);
    QList<EventSeqMaxRow> rows;
    // An empty array is a good answer: nothing is stored yet. One row that cannot be parsed
    // rejects the whole answer, because numbering without it could restart that turn at 0 and
    // repeat stored numbers, whose rows the upsert skips.
    bool readable = answer.ok() && answer.value.isArray();
    for (const QJsonValue& value : answer.value.toArray()) {
        const auto row = EventSeqMaxRow::fromJson(value.toObject());
        readable = readable && row.has_value();
        if (row)
            rows.append(*row);
    }
    if (!readable) {
        logEmitter(QStringLiteral("initializeEventSeqCounters failed: ")
                   + (answer.error ? answer.error->description() : QStringLiteral("unreadable answer")));
        retrySeedLater();
        co_return;
    }
    applySeed(rows);
}

void ConversationEventEmitter::applySeed(const QList<EventSeqMaxRow>& rows)
{
    Guard guard(m_lock);
    for (const EventSeqMaxRow& row : rows) {
        qint64& counter = m_eventSeqCounters[ConversationEvents::counterKey(row.sessionId, row.turnNumber)];
        // A highest stored number of 7 gives 8 as the next one. Taking the maximum means a counter
        // never moves back, even if two rows name the same session and turn.
        counter = std::max(counter, row.maxEventSeq + 1);
    }
    // Setting the flag and numbering the held events under one lock keeps their order: an emit on
    // another thread waits and is numbered after the older ones.
    m_seeded = true;
    for (HeldEvent& event : std::exchange(m_held, {}))
        number(std::move(event), guard);
}

void ConversationEventEmitter::retrySeedLater()
{
    onMainThread([](ConversationEventEmitter& self) { (void)self.seed(); }, m_options.seedRetryInterval);
}

// ── Sending ──────────────────────────────────────────────────────────────────────────────────

QList<QList<ConversationEvent>> ConversationEventEmitter::takeBatches()
{
    QList<ConversationEvent> pending;
    {
        Guard guard(m_lock);
        m_flushScheduled = false;
        pending = std::exchange(m_pending, {});
    }
    QList<QList<ConversationEvent>> batches;
    // With a limit of 50, 120 events become batches of 50, 50 and 20, as mid stops at the end of
    // the list. The limit must be above zero or start would not advance.
    for (qsizetype start = 0; start < pending.size(); start += m_options.maxBatchSize)
        batches.append(pending.mid(start, m_options.maxBatchSize));
    return batches;
}

QCoro::Task<> ConversationEventEmitter::flush()
{
    const auto self = shared_from_this();
    for (QList<ConversationEvent>& batch : takeBatches())
        co_await flushBatch(std::move(batch));
}

QCoro::Task<> ConversationEventEmitter::flushBatch(QList<ConversationEvent> batch)
{
    // m_client is a QPointer and turns null when the client is destroyed, which can happen between
    // two batches.
    if (!m_client || batch.isEmpty() || m_userId.isEmpty())
        co_return;
    QJsonArray rows;
    for (const ConversationEvent& event : std::as_const(batch))
        rows.append(ConversationEvents::EventRow::from(event, m_userId).toJson());
    // A repeated row (same user, session, turn and number) is stored already: skipping it keeps
    // the rest of its batch.
    const BackendClient::Upsert options{.onConflict = QStringLiteral("user_id,session_id,turn_number,event_seq"),
                                        .ignoreDuplicates = true};
    const BackendResponse answer = co_await m_client->upsert(kTable, rows, options);
    if (answer.ok())
        logEmitter(QStringLiteral("flushBatch ok count=%1").arg(batch.size()));
    else
        logEmitter(QStringLiteral("flushBatch error: ") + answer.error->description());
}
