/*
 * Chains the operations of a session through its tail, the completion of the operation enqueued
 * last. An enqueue takes the current tail as its predecessor, installs its own completion and
 * starts runAfter, which waits for the predecessor before it runs the operation. Each session has
 * its own tail, so sessions do not wait for one another.
 */
#include "backend/LiveStatusSyncSequencer.h"

#include "platform/SoftAssert.h"

#include <QObject>

#include <QCoroSignal>

namespace {

/// The end of one operation, awaited by the next operation of its session and by its enqueue.
class Completion : public QObject {
    Q_OBJECT

public:
    bool done = false;

    void finish()
    {
        // Set before the signal, because a waiter that comes later finds the flag and returns
        // instead of awaiting a signal already sent.
        done = true;
        emit finished();
    }

    QCoro::Task<> wait()
    {
        if (!done)
            co_await qCoro(this, &Completion::finished);
    }

signals:
    void finished();
};

QCoro::Task<> runAfter(std::shared_ptr<Completion> predecessor, LiveStatusSyncSequencer::Operation operation,
                       std::shared_ptr<Completion> completion)
{
    if (predecessor)
        co_await predecessor->wait();
    co_await operation();
    completion->finish();
}

}  // namespace

struct LiveStatusSyncSequencer::State {
    struct Tail {
        qint64 sequence = 0;
        std::shared_ptr<Completion> completion;
    };
    qint64 nextSequence = 0;
    QHash<QString, Tail> tails;
};

LiveStatusSyncSequencer::LiveStatusSyncSequencer() : m_state(std::make_shared<State>()) {}

LiveStatusSyncSequencer::~LiveStatusSyncSequencer() = default;

QCoro::Task<> LiveStatusSyncSequencer::enqueue(QString sessionId, Operation operation)
{
    VB_ASSERT_MAIN_THREAD(co_return);
    const std::shared_ptr<State> state = m_state;
    const qint64 sequence = ++state->nextSequence;
    std::shared_ptr<Completion> predecessor = state->tails.value(sessionId).completion;
    auto completion = std::make_shared<Completion>();
    // Must precede runAfter, which starts at once: an enqueue made from inside the operation then
    // queues behind it.
    state->tails.insert(sessionId, {sequence, completion});
    (void)runAfter(std::move(predecessor), std::move(operation), completion);

    co_await completion->wait();
    // Only the newest enqueue removes the tail: if 2 was enqueued while 1 ran, 1 finds sequence 2
    // here and leaves it.
    if (const auto tail = state->tails.constFind(sessionId); tail != state->tails.cend() && tail->sequence == sequence)
        state->tails.erase(tail);
}

bool LiveStatusSyncSequencer::hasPending(const QString& sessionId) const
{
    return m_state->tails.contains(sessionId);
}

#include "LiveStatusSyncSequencer.moc"
