/*
 * Queues finished sessions' cards and counts each one down on a single shared one-second timer.
 * Every change of the queue goes through setCards(), which also drops the countdowns of sessions
 * that have left and releases the timer once the queue is empty. Countdowns are keyed by session
 * id, and put() creates them.
 */
#include "session/DoneCardQueue.h"

#include "platform/Clock.h"
#include "session/ConversationRecords.h"
#include "session/TranscriptNames.h"

namespace {

constexpr std::chrono::seconds kHighlightTick{1};

}  // namespace

DoneCardQueue::DoneCardQueue(std::shared_ptr<Clock> clock, QObject* parent)
    : QObject(parent), m_clock(std::move(clock))
{
}

DoneCardQueue::~DoneCardQueue() = default;

const QList<ConversationInfo>& DoneCardQueue::cards() const
{
    return m_cards;
}

// A session already queued keeps its place and its pin while its card and countdown are renewed. A
// pause without a pin is not carried over.
void DoneCardQueue::put(const ConversationInfo& card, double seconds)
{
    const QString& sid = card.sessionId;
    QList<ConversationInfo> queue = cards();
    const bool pinned = m_states.value(sid).pinned;
    if (const auto index = firstIndexOfSession(queue, sid))
        queue[*index] = card;
    else
        queue << card;
    // The countdown is stored before setCards() announces the card, so a slot on cardsChanged()
    // finds it.
    m_states.insert(sid, {.remaining = seconds, .pinned = pinned, .paused = pinned});
    setCards(queue);
    emit statesChanged();
    startTimer();
}

void DoneCardQueue::startTimer()
{
    // A running timer is kept, so a new card's first tick may come early: 5 seconds put in 0.6 s
    // after a tick run out after about 4.4 s.
    if (!m_timer)
        m_timer = m_clock->startTimer(kHighlightTick, true, [this] { tick(); });
}

// The countdown counts ticks, not elapsed time: a paused or pinned card simply misses them.
void DoneCardQueue::tick()
{
    // Expired ids are collected first because remove() ends up erasing from m_states, which must
    // not happen during the loop over it. A card given 2.5 seconds goes on its third tick, at
    // -0.5.
    QStringList expired;
    for (auto it = m_states.begin(); it != m_states.end(); ++it) {
        if (it->pinned || it->paused)
            continue;
        it->remaining -= double(kHighlightTick.count());
        if (it->remaining <= 0)
            expired << it.key();
    }
    emit statesChanged();
    for (const QString& sessionId : expired)
        remove(sessionId);
    stopTimerIfIdle();
}

void DoneCardQueue::stopTimerIfIdle()
{
    if (cards().isEmpty())
        m_timer.reset();
}

void DoneCardQueue::remove(const QString& sessionId)
{
    QList<ConversationInfo> queue = cards();
    queue.removeIf([&](const ConversationInfo& c) { return c.sessionId == sessionId; });
    setCards(queue);
}

// The queue is set again only if the helper removed something; the countdown stays while another
// card of the session is queued.
void DoneCardQueue::removeTranscript(const QString& sessionId, const QString& sessionFile)
{
    QList<ConversationInfo> queue = cards();
    if (removeConversationsForSessionPartition(queue, sessionId, sessionFile) > 0)
        setCards(queue);
}

// Without an id, the card at the front of the queue goes.
void DoneCardQueue::dismiss(const std::optional<QString>& sessionId)
{
    if (sessionId)
        remove(*sessionId);
    else if (!cards().isEmpty())
        remove(cards().first().sessionId);
}

void DoneCardQueue::togglePin(const QString& sessionId)
{
    const auto state = m_states.find(sessionId);
    if (state == m_states.end())
        return;
    state->pinned = !state->pinned;
    // The pause follows the pin, so unpinning resumes the countdown even if the card had been
    // paused before it was pinned.
    state->paused = state->pinned;
    emit statesChanged();
}

// Resuming a pinned card does not restart its countdown, since tick() skips pinned cards whatever
// their pause says.
void DoneCardQueue::setPaused(const QString& sessionId, bool paused)
{
    const auto state = m_states.find(sessionId);
    if (state == m_states.end() || state->paused == paused)
        return;
    state->paused = paused;
    emit statesChanged();
}

void DoneCardQueue::setCards(const QList<ConversationInfo>& cards)
{
    if (cards == m_cards)
        return;
    m_cards = cards;
    QSet<QString> queued;
    for (const ConversationInfo& c : cards)
        queued.insert(c.sessionId);
    // Countdowns are pruned and the timer is settled before cardsChanged(), so its slots see no
    // countdown without a card.
    if (m_states.removeIf([&](const auto& entry) { return !queued.contains(entry.key()); }) > 0)
        emit statesChanged();
    stopTimerIfIdle();
    emit cardsChanged();
}
