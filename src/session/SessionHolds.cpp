/*
 * Orders a session's work by a key in m_held, which is present while a read is under way even if
 * no step is queued yet; release takes the key away before it runs the steps, so the first queued
 * read can hold the session anew.
 */
#include "session/SessionHolds.h"

#include "session/BackgroundSteps.h"

SessionHolds::SessionHolds(QObject* parent) : QObject(parent) {}

SessionHolds::~SessionHolds() = default;

bool SessionHolds::waitFor(const QString& sessionId, std::function<void()> step)
{
    const auto held = m_held.find(sessionId);
    if (held == m_held.end())
        return false;
    held->append(std::move(step));
    return true;
}

void SessionHolds::hold(const QString& sessionId)
{
    // An empty id is never held, so reads without an id do not wait for each other.
    if (!sessionId.isEmpty())
        m_held.insert(sessionId, {});
}

void SessionHolds::release(const QString& sessionId)
{
    // Every queued step asks for the hold again: one that starts another read holds the rest.
    for (const auto& step : m_held.take(sessionId))
        step();
}

void SessionHolds::runHolding(const QString& sessionId, std::function<std::function<void()>()> read)
{
    if (waitFor(sessionId, [this, sessionId, read] { runHolding(sessionId, read); }))
        return;
    hold(sessionId);
    runInBackgroundFor<SessionHolds>(this, [sessionId, read = std::move(read)](const auto& post) {
        // `read` is called while the capture is built, so on the pool thread; only the step it
        // returns runs on the main thread.
        post([sessionId, step = read()](SessionHolds& holds) {
            step();
            holds.release(sessionId);
        });
    });
}
