/*
 * Keeps a session's later steps waiting while its read runs in the background: the key in
 * m_heldSessions is the hold, its list the waiting steps, and releasing removes both before the
 * steps run.
 */
#include "session/SessionLifecycle.h"

#include "session/BackgroundSteps.h"

bool SessionLifecycle::waitForHeldSession(const QString& sessionId, std::function<void()> step)
{
    const auto held = m_heldSessions.find(sessionId);
    if (held == m_heldSessions.end())
        return false;
    held->append(std::move(step));
    return true;
}

void SessionLifecycle::holdSession(const QString& sessionId)
{
    // Inserting an empty list is what makes waitForHeldSession succeed; an empty id gets no hold,
    // so its steps never wait.
    if (!sessionId.isEmpty())
        m_heldSessions.insert(sessionId, {});
}

void SessionLifecycle::releaseHeldSession(const QString& sessionId)
{
    // Every queued step asks for the hold again: one that starts another read holds the rest.
    for (const auto& step : m_heldSessions.take(sessionId))
        step();
}

void SessionLifecycle::runHoldingSession(const QString& sessionId, std::function<std::function<void()>()> read)
{
    // The whole call is queued, not just the read: when released, it takes the hold again, and
    // reads queued after it line up behind.
    if (waitForHeldSession(sessionId, [this, sessionId, read] { runHoldingSession(sessionId, read); }))
        return;
    holdSession(sessionId);
    runInBackgroundFor<SessionLifecycle>(this, [sessionId, read = std::move(read)](const auto& post) {
        post([sessionId, step = read()](SessionLifecycle& lifecycle) {
            // The step runs before the release, so waiting steps see its effects.
            step();
            lifecycle.releaseHeldSession(sessionId);
        });
    });
}
