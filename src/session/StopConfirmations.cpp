/*
 * Polls a stopped session's transcript and then reports the session complete in two steps. The
 * loop runs from recheck() through a timer to parseTurn(), which reads in the background and goes
 * back to recheck() or on to settle(). Every delayed step carries the stop date and compares it
 * with the session's current stop before acting, so an outdated wait simply dies out.
 */
#include "session/StopConfirmations.h"

#include "platform/Clock.h"
#include "session/BackgroundSteps.h"
#include "session/ConversationRecords.h"
#include "session/KeyedTimers.h"
#include "session/LifecycleHost.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/StoppedSessions.h"
#include "session/TranscriptNames.h"
#include "transcripts/ConversationTurn.h"
#include "transcripts/claude/ClaudeTurns.h"

namespace {

constexpr double kStoppedRecheckDelaySecs = 0.5;
/// About a minute of 0.5 s waits before the session is settled anyway.
constexpr int kStoppedRecheckMaxParses = 120;

/// The newest turn is over and ends in the agent's text: its last answer reached the transcript.
bool newestTurnEndsInText(const QString& sessionFile)
{
    const QList<ConversationReader::ConversationTurnData> turns = ConversationReader::parseClaudeTurns(sessionFile, 1);
    // No turns, a turn still active or one without blocks all count as unfinished, as does a
    // newest turn whose last block is not text, and lead to another read.
    if (turns.isEmpty() || turns.first().isActive || turns.first().blocks.isEmpty())
        return false;
    return turns.first().blocks.last().value(QLatin1String("type")).toString() == QLatin1String("text");
}

}  // namespace

StopConfirmations::StopConfirmations(std::shared_ptr<Clock> clock, SessionStore& store, const StoppedSessions& stops,
                                     LifecycleHost& host, QObject* parent)
    : QObject(parent), m_clock(std::move(clock)), m_store(store), m_stops(stops), m_host(host)
{
}

StopConfirmations::~StopConfirmations() = default;

void StopConfirmations::confirm(const QString& sessionId, const QDateTime& stopDate, const QString& sessionFile)
{
    recheck({.sessionId = sessionId, .stopDate = stopDate, .sessionFile = sessionFile});
}

void StopConfirmations::recheck(Recheck recheck)
{
    // With no transcript there is nothing to poll, so settling starts straight away.
    if (recheck.sessionFile.isEmpty()) {
        settle(recheck);
        return;
    }
    startKeyedTimer(*m_clock, m_timers, recheck.sessionId, kStoppedRecheckDelaySecs, [this, recheck] {
        if (m_stops.isStoppedAt(recheck.sessionId, recheck.stopDate))
            parseTurn(recheck);
    });
}

void StopConfirmations::parseTurn(Recheck recheck)
{
    runInBackgroundFor<StopConfirmations>(this, [recheck](const auto& post) {
        const bool finished = newestTurnEndsInText(recheck.sessionFile);
        post([recheck, finished](StopConfirmations& self) mutable {
            // Only completed parses are counted. The 120th settles the session even if its turn
            // still looks unfinished, so the backend is not left waiting forever.
            if (finished || ++recheck.parses >= kStoppedRecheckMaxParses)
                self.settle(recheck);
            else
                self.recheck(recheck);
        });
    });
}

// Sends the turns first and the "complete" status half a second later, which gives the final
// answer a head start over the status.
void StopConfirmations::settle(const Recheck& recheck)
{
    const QString sid = recheck.sessionId;
    if (!m_stops.isStoppedAt(sid, recheck.stopDate))
        return;
    const auto index = firstIndexOfSession(m_store.published(), sid);
    // Skipped when the session is not published or there is no mirror; the status step below is
    // still scheduled.
    if (SessionMirror* mirror = m_host.mirror(); index && mirror)
        mirror->scheduleTurnsSync(m_store.published().at(*index), std::chrono::milliseconds(0));
    startKeyedTimer(*m_clock, m_timers, sid, kStoppedRecheckDelaySecs, [this, recheck] {
        // A prompt may have arrived during the delay, and reporting "complete" then would mark a
        // running session as finished.
        if (!m_stops.isStoppedAt(recheck.sessionId, recheck.stopDate))
            return;
        m_host.startMirrorTask([sid = recheck.sessionId](SessionMirror& mirror) {
            mirror.enqueueLiveStatus(sid, QStringLiteral("complete"), std::nullopt);
            mirror.markNoMatchDone(sid, false);
        });
    });
}
