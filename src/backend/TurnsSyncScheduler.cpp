/*
 * Each request moves onto the scheduler's own queue, where it is either started at once or held
 * under a token until its delay ends. Both ways lead to enqueue, which starts the sync on the main
 * thread, sets it aside behind a running sync of the same session, or puts it in the waiting list.
 * When the sync ends, runSync goes back to the queue for finish, which frees the slot and hands it
 * to the session's follow-up or else to the next waiting session. The maps and counters have no
 * lock, so they may be touched only from steps on that queue.
 */
#include "backend/TurnsSyncScheduler.h"

#include "backend/ClockDelays.h"
#include "backend/MirrorLog.h"
#include "backend/TurnsSync.h"
#include "platform/Clock.h"
#include "platform/SerialQueue.h"

using ConversationReader::ConversationInfo;

namespace {

// Serves both as the longest time held-back requests can put a sync off while new ones keep
// coming, and as the age at which a session is forgotten.
constexpr qint64 kEventDrivenMaxWaitMs = 1000;
constexpr int kMaxConcurrentTurnsSyncs = 1;
const auto logStep = &MirrorSupport::appendSyncLog;

QString milliseconds(qint64 ms)
{
    return QString::number(ms) + QStringLiteral("ms");
}

}  // namespace

TurnsSyncScheduler::TurnsSyncScheduler(TurnsSync& turns, Clock& clock)
    : m_turns(turns),
      m_clock(clock),
      m_queue(std::make_unique<SerialQueue>(QStringLiteral("vestibrook.turnsSync")))
{
}

TurnsSyncScheduler::~TurnsSyncScheduler() = default;

// ── Requests ─────────────────────────────────────────────────────────────────────────────────

void TurnsSyncScheduler::schedule(const ConversationInfo& conversation, std::chrono::milliseconds delay)
{
    // Read before the hop to the queue, so that the logged waits include the time spent there.
    const QDateTime requestedAt = m_clock.now();
    m_queue->async([this, conversation, requestedAt, delay] {
        scheduleOnQueue(conversation, requestedAt, delay);
    });
}

void TurnsSyncScheduler::scheduleOnQueue(const ConversationInfo& conversation, const QDateTime& requestedAt,
                                                    std::chrono::milliseconds delay)
{
    const QString sid = conversation.sessionId;
    const QDateTime current = m_clock.now();
    const auto last = m_lastEventDriven.constFind(sid);
    // Held-back requests do not move the recorded time, so a steady stream cannot postpone the
    // sync for ever. After a sync at 0 ms, requests every 300 ms with a delay of 500 ms replace
    // one another at 300, 600 and 900, and the one at 1200 is let through here.
    if (last == m_lastEventDriven.cend() || last->msecsTo(current) >= kEventDrivenMaxWaitMs) {
        // A delayed step that is still to come finds its token gone and does nothing.
        m_debounce.remove(sid);
        // A sync over a second ago counts as none: ended sessions leave nothing behind.
        m_lastEventDriven.removeIf([&](const auto& entry) {
            return entry.value().msecsTo(current) >= kEventDrivenMaxWaitMs && !m_debounce.contains(entry.key());
        });
        m_lastEventDriven.insert(sid, current);
        logStep(QStringLiteral("immediate sid=") + sid);
        enqueue(conversation, requestedAt);
        return;
    }
    const QString verb = m_debounce.contains(sid) ? QStringLiteral("reschedule") : QStringLiteral("schedule");
    logStep(QStringLiteral("%1 sid=%2 delay=%3").arg(verb, sid, milliseconds(delay.count())));
    // A newer request replaces the held-back one: only the item holding the current token runs.
    const quint64 token = ++m_nextToken;
    m_debounce.insert(sid, token);
    m_delays.after(delay, [this, sid, token, requestedAt, conversation] {
        m_queue->async([this, sid, token, requestedAt, conversation] {
            fireDebounce(sid, token, requestedAt, conversation);
        });
    });
}

void TurnsSyncScheduler::fireDebounce(const QString& sessionId, quint64 token, const QDateTime& requestedAt,
                                             const ConversationInfo& conversation)
{
    // A missing entry reads as 0, which no request holds, since the first token is 1.
    if (m_debounce.value(sessionId) != token)
        return;
    logStep(QStringLiteral("fire sid=%1 queueWait=%2").arg(sessionId, milliseconds(requestedAt.msecsTo(m_clock.now()))));
    m_queue->async([this, sessionId, token] {
        // A request handled before this step may have stored a newer token, which must stay.
        if (m_debounce.value(sessionId) == token)
            m_debounce.remove(sessionId);
        m_lastEventDriven.insert(sessionId, m_clock.now());
    });
    enqueue(conversation, requestedAt);
}

// ── One scheduled sync at a time ─────────────────────────────────────────────────────────────

void TurnsSyncScheduler::enqueue(const ConversationInfo& conversation, const QDateTime& requestedAt)
{
    const QString sid = conversation.sessionId;
    if (m_inFlight.contains(sid)) {
        // Only the newest conversation is kept. Its request time is dropped, as finish gives the
        // follow-up a new one.
        m_pending.insert(sid, conversation);
        logStep(QStringLiteral("coalesce sid=") + sid);
        return;
    }
    if (m_active < kMaxConcurrentTurnsSyncs) {
        // The slot is taken before the main thread reaches the sync, so a request decided in
        // between already sees the session as busy.
        ++m_active;
        m_inFlight.insert(sid);
        // Backend requests belong to the main thread.
        MainQueue::post([this, alive = std::weak_ptr<const bool>(m_alive), conversation, requestedAt] {
            if (!alive.expired())
                (void)runSync(conversation, requestedAt);
        });
        return;
    }
    // A session that already waits keeps its place, while its conversation and request time become
    // the newest.
    if (!m_queued.contains(sid))
        m_queueOrder << sid;
    m_queued.insert(sid, {conversation, requestedAt});
    logStep(QStringLiteral("queue sid=%1 active=%2").arg(sid).arg(m_active));
}

// The arguments are taken by value because they must outlive the suspension at the sync.
QCoro::Task<> TurnsSyncScheduler::runSync(ConversationInfo conversation, QDateTime requestedAt)
{
    const auto alive = std::weak_ptr<const bool>(m_alive);
    const QDateTime start = m_clock.now();
    const QList<ConversationInfo> conversations{conversation};
    co_await m_turns.sync(conversations, false, 0, true);
    // The scheduler may be gone after the wait, so no member may be touched before this check.
    if (alive.expired())
        co_return;
    const QDateTime end = m_clock.now();
    const QString sid = conversation.sessionId;
    logStep(QStringLiteral("done sid=%1 upload=%2 total=%3")
                      .arg(sid, milliseconds(start.msecsTo(end)), milliseconds(requestedAt.msecsTo(end))));
    m_queue->async([this, sid] { finish(sid); });
}

void TurnsSyncScheduler::finish(const QString& sessionId)
{
    // Freed before the follow-up is enqueued, which so gets the slot ahead of the sessions waiting
    // in line.
    m_active = std::max(m_active - 1, 0);
    m_inFlight.remove(sessionId);
    if (m_pending.contains(sessionId)) {
        const ConversationInfo followUp = m_pending.take(sessionId);
        const QDateTime current = m_clock.now();
        m_lastEventDriven.insert(sessionId, current);
        logStep(QStringLiteral("followup sid=") + sessionId);
        enqueue(followUp, current);
    }
    drainQueue();
}

void TurnsSyncScheduler::drainQueue()
{
    // Starting a session raises m_active and ends the loop; entries that start nothing let it go
    // on to the next.
    while (m_active == 0 && !m_queueOrder.isEmpty()) {
        const QString sid = m_queueOrder.takeFirst();
        const auto entry = m_queued.constFind(sid);
        if (entry == m_queued.cend())
            continue;
        const auto waiting = *entry;
        m_queued.erase(entry);
        if (m_inFlight.contains(sid)) {
            m_pending.insert(sid, waiting.conversation);
            continue;
        }
        logStep(QStringLiteral("dequeue sid=") + sid);
        enqueue(waiting.conversation, waiting.enqueueAt);
    }
    // A burst leaves the queue's room at its longest; emptied, it gives it back.
    if (m_queueOrder.isEmpty() && m_queued.isEmpty()) {
        m_queueOrder = QStringList();
        m_queued = {};
    }
}

qsizetype TurnsSyncScheduler::heldCount() const
{
    qsizetype held = 0;
    m_queue->sync([&] {
        // A session counts once for each map that holds it. The waiting map adds its capacity, not
        // its size, which shows whether drainQueue has given the room back.
        held = m_lastEventDriven.size() + m_debounce.size() + m_pending.size() + m_queued.capacity();
    });
    return held;
}
