/*
 * Writes the activation and tool-run notes of a session into the session store, and keeps no notes
 * itself. Prompts, hooks and tool events set times; an end, a skip, an interrupt or the passing of
 * time clears them. The clearing methods differ in which notes they leave standing, so choose
 * between them by that.
 */
#include "session/TurnActivity.h"

#include "session/SessionInternal.h"
#include "session/SessionStore.h"

namespace {

// An activation no transcript or hook confirmed within this long no longer holds a refresh back.
constexpr double kActivationLifetimeSecs = 120.0;

}  // namespace

TurnActivity::TurnActivity(SessionStore& store) : m_store(store) {}

void TurnActivity::activate(const QString& sessionId, const QDateTime& at)
{
    m_store.set(sessionId, &ActivationNotes::at, at);
}

void TurnActivity::activateByPrompt(const QString& sessionId, const QDateTime& at, bool datesStops)
{
    m_store.update(sessionId, [&](SessionNotes& notes) {
        notes.activation.at = at;
        notes.activation.hookActivityAt = at;
        // With `datesStops` false an earlier prompt time is cleared, not kept.
        notes.activation.promptSubmittedAt = datesStops ? std::optional(at) : std::nullopt;
    });
}

void TurnActivity::setPromptSubmitted(const QString& sessionId, const std::optional<QDateTime>& at)
{
    if (at)
        m_store.set(sessionId, &ActivationNotes::promptSubmittedAt, *at);
    else
        m_store.reset(sessionId, &ActivationNotes::promptSubmittedAt);
}

void TurnActivity::rememberAnswerBefore(const QString& sessionId, const QString& answer)
{
    m_store.set(sessionId, &ActivationNotes::answerBefore, answer);
}

void TurnActivity::dropAnswerBefore(const QString& sessionId)
{
    m_store.reset(sessionId, &ActivationNotes::answerBefore);
}

void TurnActivity::awaitListing(const QString& sessionId, const PendingActivation& pending)
{
    m_store.set(sessionId, &ActivationNotes::pending, pending);
}

void TurnActivity::dropAwaitedListing(const QString& sessionId)
{
    m_store.reset(sessionId, &ActivationNotes::pending);
}

void TurnActivity::endActivation(const QString& sessionId)
{
    m_store.update(sessionId, [](SessionNotes& notes) {
        notes.activation.at.reset();
        notes.activation.pending.reset();
        notes.activation.answerBefore.reset();
    });
}

// Leaves `pending` in place, unlike endActivation(), so an awaited listing is still awaited.
void TurnActivity::skipActivation(const QString& sessionId)
{
    m_store.update(sessionId, [](SessionNotes& notes) {
        notes.activation.at.reset();
        notes.activation.answerBefore.reset();
    });
}

void TurnActivity::interrupt(const QString& sessionId)
{
    // Unlike the end of a tool, an interrupt keeps the approval that let it run.
    m_store.update(sessionId, [](SessionNotes& notes) {
        notes.activation.at.reset();
        notes.activation.pending.reset();
        notes.activation.answerBefore.reset();
        notes.activation.promptSubmittedAt.reset();
        notes.tool.startedAt.reset();
        notes.tool.endedAt.reset();
    });
}

void TurnActivity::noteHookActivity(const QString& sessionId, const QDateTime& at)
{
    m_store.update(sessionId, [&](SessionNotes& notes) {
        auto& last = notes.activation.hookActivityAt;
        // The time only moves forward here: with 10:05 noted, a hook at 10:03 changes nothing and
        // one at 10:06 replaces it. A missing or invalid time is always replaced.
        if (!last || !last->isValid() || *last < at)
            last = at;
    });
}

void TurnActivity::lapseActivations(const QDateTime& now)
{
    m_store.sweep([&](const QString&, SessionNotes& notes) {
        auto& at = notes.activation.at;
        // The limit is inclusive: 119.9 seconds keeps the activation, 120.0 ends it. Only the time
        // goes; `pending` and `answerBefore` stay.
        if (at && SessionInternal::secondsBetween(*at, now) >= kActivationLifetimeSecs)
            at.reset();
    });
}

void TurnActivity::toolStarted(const QString& sessionId, const QDateTime& at)
{
    m_store.set(sessionId, &ToolRunNotes::startedAt, at);
}

void TurnActivity::toolEnded(const QString& sessionId, const QDateTime& at)
{
    m_store.set(sessionId, &ToolRunNotes::endedAt, at);
    // An approval covers the run that just ended, so it must not carry over to the next one. The
    // start time is kept.
    m_store.reset(sessionId, &ToolRunNotes::approvedRunAt);
}

void TurnActivity::toolRunApproved(const QString& sessionId, const QDateTime& at)
{
    m_store.set(sessionId, &ToolRunNotes::approvedRunAt, at);
}

void TurnActivity::endToolRun(const QString& sessionId)
{
    // Resets the tool notes as a whole, including the approval that interrupt() keeps.
    m_store.update(sessionId, [](SessionNotes& notes) { notes.tool = ToolRunNotes{}; });
}
