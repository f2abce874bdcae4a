/*
 * Schedules turn syncs set off by events so that bursts for one session collapse and one sync runs
 * at a time. Scheduler state is read and changed on the turns queue, while timers and backend
 * requests run on the main thread, so a request hops between the two. A request runs at once, is
 * held back by a debounce, or waits behind a running sync. When a sync ends, finishTurnsSync frees
 * its slot and starts what has gathered meanwhile.
 */
#include "backend/BackendMirrorPrivate.h"

#include "platform/Clock.h"
#include "platform/SerialQueue.h"

using ConversationReader::ConversationInfo;

namespace {

// Both the quiet time after which a request runs at once and the bound on debouncing. With
// requests every 300 ms and a 500 ms delay, the one at 0 runs, those at 300, 600 and 900 push each
// other back, and the one at 1200 runs at once.
constexpr qint64 kEventDrivenMaxWaitMs = 1000;
// drainTurnsSyncQueue tests for no active sync rather than for this number, so the two have to
// change together.
constexpr int kMaxConcurrentTurnsSyncs = 1;

QString milliseconds(qint64 ms)
{
    return QString::number(ms) + QStringLiteral("ms");
}

}  // namespace

// Runs work on the main thread once the delay is over. The timer is kept in m_delayedWork under
// its own id until then, and nothing is started if the mirror has gone before the posted step
// runs.
void BackendMirror::afterDelay(std::chrono::milliseconds delay, std::function<void()> work)
{
    // The clock's timers belong to the main thread, whoever asks.
    MainQueue::post([this, alive = std::weak_ptr<const bool>(d->m_alive), delay, work = std::move(work)] {
        if (alive.expired())
            return;
        const quint64 id = d->m_nextDelayedWorkId++;
        d->m_delayedWork.insert(id, d->m_environment.clock->startTimer(delay, false, [this, id, work] {
            const std::function<void()> due = work;  // outlives the timer dropped below
            // Dropping the timer destroys this very closure and its captures, so from here on just
            // the local copy may be used.
            d->m_delayedWork.remove(id);
            due();
        }));
    });
}

// ── Requests ─────────────────────────────────────────────────────────────────────────────────

void BackendMirror::scheduleTurnsSync(const ConversationInfo& conversation, std::chrono::milliseconds delay)
{
    // Taken before the hop to the queue, so the logged waits include the time spent queuing.
    const QDateTime requestedAt = now();
    d->m_turnsSyncQueue->async([this, conversation, requestedAt, delay] {
        scheduleEventDrivenTurnsSync(conversation, requestedAt, delay);
    });
}

void BackendMirror::scheduleEventDrivenTurnsSync(const ConversationInfo& conversation, const QDateTime& requestedAt,
                                                    std::chrono::milliseconds delay)
{
    auto& s = d->m_turnsScheduler;
    const QString sid = conversation.sessionId;
    const QDateTime current = now();
    const auto last = s.lastEventDriven.constFind(sid);
    // The first request for a session, or one at least a second after its last sync, skips the
    // debounce.
    if (last == s.lastEventDriven.cend() || last->msecsTo(current) >= kEventDrivenMaxWaitMs) {
        // Cancels a held-back request: its timer still fires but finds its token gone. It also
        // comes before the clean-up below, which spares sessions with a debounce entry.
        s.debounce.remove(sid);
        // A sync over a second ago counts as none: ended sessions leave nothing behind.
        s.lastEventDriven.removeIf([&](const auto& entry) {
            return entry.value().msecsTo(current) >= kEventDrivenMaxWaitMs && !s.debounce.contains(entry.key());
        });
        // Must follow the clean-up, which may just have removed this session's old entry and
        // invalidates the iterator found above.
        s.lastEventDriven.insert(sid, current);
        appendSyncLog(QStringLiteral("immediate sid=") + sid);
        enqueueTurnsSync(conversation, requestedAt);
        return;
    }
    const QString verb = s.debounce.contains(sid) ? QStringLiteral("reschedule") : QStringLiteral("schedule");
    appendSyncLog(QStringLiteral("%1 sid=%2 delay=%3").arg(verb, sid, milliseconds(delay.count())));
    // A newer request replaces the held-back one: only the item holding the current token runs.
    const quint64 token = ++s.nextToken;
    s.debounce.insert(sid, token);
    // The timer fires on the main thread, so the work goes back to the queue before it looks at
    // scheduler state.
    afterDelay(delay, [this, sid, token, requestedAt, conversation] {
        d->m_turnsSyncQueue->async([this, sid, token, requestedAt, conversation] {
            fireTurnsSyncDebounce(sid, token, requestedAt, conversation);
        });
    });
}

void BackendMirror::fireTurnsSyncDebounce(const QString& sessionId, quint64 token, const QDateTime& requestedAt,
                                             const ConversationInfo& conversation)
{
    // The token differs when a newer request took over, and is missing when an immediate sync made
    // this one needless.
    if (d->m_turnsScheduler.debounce.value(sessionId) != token)
        return;
    appendSyncLog(QStringLiteral("fire sid=%1 queueWait=%2").arg(sessionId, milliseconds(requestedAt.msecsTo(now()))));
    d->m_turnsSyncQueue->async([this, sessionId, token] {
        // Checked again because this runs as a later queue item: a request that came in between
        // has its own token, which must not be removed.
        if (d->m_turnsScheduler.debounce.value(sessionId) == token)
            d->m_turnsScheduler.debounce.remove(sessionId);
        d->m_turnsScheduler.lastEventDriven.insert(sessionId, now());
    });
    enqueueTurnsSync(conversation, requestedAt);
}

// ── One scheduled sync at a time ─────────────────────────────────────────────────────────────

void BackendMirror::enqueueTurnsSync(const ConversationInfo& conversation, const QDateTime& requestedAt)
{
    // Three outcomes: a session already syncing keeps the request as its follow-up, a free slot
    // starts it, and otherwise it joins the queue.
    auto& s = d->m_turnsScheduler;
    const QString sid = conversation.sessionId;
    if (s.inFlight.contains(sid)) {
        // Overwrites an earlier follow-up, so any number of requests during one sync lead to a
        // single further sync with the newest conversation.
        s.pending.insert(sid, conversation);
        appendSyncLog(QStringLiteral("coalesce sid=") + sid);
        return;
    }
    if (s.active < kMaxConcurrentTurnsSyncs) {
        // The slot is taken here on the queue, not when the posted work starts, so the next queue
        // item already sees it as used.
        ++s.active;
        s.inFlight.insert(sid);
        // Backend requests belong to the main thread.
        MainQueue::post([this, alive = std::weak_ptr<const bool>(d->m_alive), conversation, requestedAt] {
            if (!alive.expired())
                (void)runTurnsSyncWorkerTask(conversation, requestedAt);
        });
        return;
    }
    // A session queued again keeps its place but gets the newer conversation: requests for A, B
    // and A again leave the order A, B.
    if (!s.queued.contains(sid))
        s.queueOrder << sid;
    s.queued.insert(sid, {conversation, requestedAt});
    appendSyncLog(QStringLiteral("queue sid=%1 active=%2").arg(sid).arg(s.active));
}

// Does the upload on the main thread and reports back to the queue, where finishTurnsSync frees
// the slot. The arguments are copies, since the caller's go away while this is suspended.
QCoro::Task<> BackendMirror::runTurnsSyncWorkerTask(ConversationInfo conversation, QDateTime requestedAt)
{
    const auto alive = std::weak_ptr<const bool>(d->m_alive);
    const QDateTime start = now();
    const QList<ConversationInfo> conversations{conversation};
    co_await syncConversationTurns(conversations, false, 0, true);
    if (alive.expired())
        co_return;
    const QDateTime end = now();
    const QString sid = conversation.sessionId;
    // upload covers the sync alone, total runs from the original request and so includes debounce
    // and queue time.
    appendSyncLog(QStringLiteral("done sid=%1 upload=%2 total=%3")
                      .arg(sid, milliseconds(start.msecsTo(end)), milliseconds(requestedAt.msecsTo(end))));
    d->m_turnsSyncQueue->async([this, sid] { finishTurnsSync(sid); });
}

void BackendMirror::finishTurnsSync(const QString& sessionId)
{
    auto& s = d->m_turnsScheduler;
    // The slot and the in-flight mark must go before the follow-up is enqueued; otherwise it would
    // be taken for a request during a running sync and land in pending again.
    s.active = std::max(s.active - 1, 0);
    s.inFlight.remove(sessionId);
    if (s.pending.contains(sessionId)) {
        const ConversationInfo followUp = s.pending.take(sessionId);
        const QDateTime current = now();
        s.lastEventDriven.insert(sessionId, current);
        appendSyncLog(QStringLiteral("followup sid=") + sessionId);
        // The follow-up takes the slot just freed, ahead of sessions waiting in the queue, and the
        // drain below then finds a sync active and leaves them waiting.
        enqueueTurnsSync(followUp, current);
    }
    drainTurnsSyncQueue();
}

void BackendMirror::drainTurnsSyncQueue()
{
    auto& s = d->m_turnsScheduler;
    // enqueueTurnsSync raises active when it starts a sync, which ends the loop after one start.
    while (s.active == 0 && !s.queueOrder.isEmpty()) {
        const QString sid = s.queueOrder.takeFirst();
        const auto entry = s.queued.constFind(sid);
        if (entry == s.queued.cend())
            continue;
        // Copied out before the erase, which would leave the iterator dangling.
        const auto waiting = *entry;
        s.queued.erase(entry);
        if (s.inFlight.contains(sid)) {
            s.pending.insert(sid, waiting.conversation);
            continue;
        }
        appendSyncLog(QStringLiteral("dequeue sid=") + sid);
        enqueueTurnsSync(waiting.conversation, waiting.enqueueAt);
    }
    // A burst leaves the queue's room at its longest; emptied, it gives it back.
    if (s.queueOrder.isEmpty() && s.queued.isEmpty()) {
        s.queueOrder = QStringList();
        s.queued = {};
    }
}

qsizetype BackendMirror::turnsSchedulerHeldForTesting() const
{
    qsizetype held = 0;
    // Read on the queue itself, so the counts come from one moment between scheduler steps.
    d->m_turnsSyncQueue->sync([&] {
        const auto& s = d->m_turnsScheduler;
        // Uses the capacity of queued, not its size, so room kept after a burst shows up as well.
        held = s.lastEventDriven.size() + s.debounce.size() + s.pending.size() + s.queued.capacity();
    });
    return held;
}
