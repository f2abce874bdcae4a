#include "session/SessionLifecycle.h"

#include "platform/Clock.h"
#include "session/BackgroundSteps.h"
#include "session/ConversationRecords.h"
#include "session/KeyedTimers.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "transcripts/ConversationTurn.h"
#include "transcripts/claude/ClaudeTurns.h"

using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;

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

bool SessionLifecycle::isStillStoppedAt(const QString& sessionId, const QDateTime& stopDate) const
{
    const auto stopped = m_store.notes(sessionId).stoppedAt;
    return stopped.has_value() && *stopped == stopDate;
}

// A Stop of a session the user stopped can land before its last answer is written, so the
// backend hears "complete" only once the transcript shows the finished turn (or a minute passed).
// A new prompt changes the stop time and ends the wait without a write.
void SessionLifecycle::recheckStoppedSession(StoppedRecheck recheck)
{
    if (recheck.sessionFile.isEmpty()) {
        confirmStoppedSession(recheck);
        return;
    }
    startKeyedTimer(*m_clock, m_stoppedRecheckTimers, recheck.sessionId, kStoppedRecheckDelaySecs, [this, recheck] {
        if (isStillStoppedAt(recheck.sessionId, recheck.stopDate))
            parseStoppedSessionTurn(recheck);
    });
}

void SessionLifecycle::parseStoppedSessionTurn(StoppedRecheck recheck)
{
    runInBackgroundFor<SessionLifecycle>(this, [recheck](const auto& post) {
        const bool finished = newestTurnEndsInText(recheck.sessionFile);
        post([recheck, finished](SessionLifecycle& self) mutable {
            if (finished || ++recheck.parses >= kStoppedRecheckMaxParses)
                self.confirmStoppedSession(recheck);
            else
                self.recheckStoppedSession(recheck);
        });
    });
}

void SessionLifecycle::confirmStoppedSession(const StoppedRecheck& recheck)
{
    const QString sid = recheck.sessionId;
    if (!isStillStoppedAt(sid, recheck.stopDate))
        return;
    const auto index = firstIndexOfSession(conversations(), sid);
    if (SessionMirror* mirror = m_host.mirror(); index && mirror)
        mirror->scheduleTurnsSync(conversations().at(*index), std::chrono::milliseconds(0));
    startKeyedTimer(*m_clock, m_stoppedRecheckTimers, sid, kStoppedRecheckDelaySecs, [this, recheck] {
        if (!isStillStoppedAt(recheck.sessionId, recheck.stopDate))
            return;
        m_host.startMirrorTask([sid = recheck.sessionId](SessionMirror& mirror) {
            mirror.enqueueLiveStatus(sid, QStringLiteral("complete"), std::nullopt);
            mirror.markNoMatchDone(sid, false);
        });
    });
}

// The finished turn's rows go up now; a session the model does not list yet is caught by the
// next periodic pass. The live status says "complete", except for an idle conversation and a
// stopped Claude session, whose last answer may still be on its way to the transcript: that one
// is confirmed from the transcript first.
void SessionLifecycle::mirrorTurnEnd(const QString& sid, const std::optional<ConversationInfo>& conversation)
{
    const bool stoppedClaude = conversation && conversation->agentType == ConversationReader::AgentType::claude &&
                               m_store.notes(sid).stoppedAt.has_value();
    if (stoppedClaude && m_host.mirror())
        recheckStoppedSession({.sessionId = sid,
                               .stopDate = m_store.notes(sid).stoppedAt.value_or(QDateTime()),
                               .sessionFile = conversation->sessionFile});
    const bool complete = !stoppedClaude && (!conversation || conversation->state != SessionState::idle);
    m_host.startMirrorTask([sid, conversation, complete](SessionMirror& mirror) {
        if (conversation)
            mirror.scheduleTurnsSync(*conversation, std::chrono::milliseconds(0));
        else
            mirror.forceNextTurnsUpload();
        if (complete)
            mirror.enqueueLiveStatus(sid, QStringLiteral("complete"), std::nullopt);
    });
}
