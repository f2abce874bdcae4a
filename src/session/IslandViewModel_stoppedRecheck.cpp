#include "session/IslandViewModel.h"

#include "platform/Clock.h"
#include "session/ConversationRecords.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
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
    if (turns.isEmpty() || turns.first().isActive || turns.first().blocks.isEmpty())
        return false;
    return turns.first().blocks.last().value(QLatin1String("type")).toString() == QLatin1String("text");
}

}  // namespace

bool IslandViewModel::isStillStoppedAt(const QString& sessionId, const QDateTime& stopDate) const
{
    const auto stopped = m_store->notes(sessionId).stoppedAt;
    return stopped.has_value() && *stopped == stopDate;
}

// A Stop of a session the user stopped can land before its last answer is written, so the
// backend hears "complete" only once the transcript shows the finished turn (or a minute passed).
// A new prompt changes the stop time and ends the wait without a write.
void IslandViewModel::recheckStoppedSession(StoppedRecheck recheck)
{
    if (recheck.sessionFile.isEmpty()) {
        confirmStoppedSession(recheck);
        return;
    }
    startKeyedTimer(m_stoppedRecheckTimers, recheck.sessionId, kStoppedRecheckDelaySecs, [this, recheck] {
        if (isStillStoppedAt(recheck.sessionId, recheck.stopDate))
            parseStoppedSessionTurn(recheck);
    });
}

void IslandViewModel::parseStoppedSessionTurn(StoppedRecheck recheck)
{
    runInBackground([recheck](const auto& post) {
        const bool finished = newestTurnEndsInText(recheck.sessionFile);
        post([recheck, finished](IslandViewModel& self) mutable {
            if (finished || ++recheck.parses >= kStoppedRecheckMaxParses)
                self.confirmStoppedSession(recheck);
            else
                self.recheckStoppedSession(recheck);
        });
    });
}

void IslandViewModel::confirmStoppedSession(const StoppedRecheck& recheck)
{
    const QString sid = recheck.sessionId;
    if (!isStillStoppedAt(sid, recheck.stopDate))
        return;
    const auto index = firstIndexOfSession(conversations(), sid);
    if (index && m_mirror)
        m_mirror->scheduleTurnsSync(conversations().at(*index), std::chrono::milliseconds(0));
    startKeyedTimer(m_stoppedRecheckTimers, sid, kStoppedRecheckDelaySecs, [this, recheck] {
        if (!isStillStoppedAt(recheck.sessionId, recheck.stopDate))
            return;
        startMirrorTask([sid = recheck.sessionId](SessionMirror& mirror) {
            mirror.enqueueLiveStatus(sid, QStringLiteral("complete"), std::nullopt);
            mirror.markNoMatchDone(sid, false);
        });
    });
}
