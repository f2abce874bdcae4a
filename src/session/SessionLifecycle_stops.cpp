#include "session/SessionLifecycle.h"

#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "session/BackgroundSteps.h"
#include "session/ConversationRecords.h"
#include "session/KeyedTimers.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "transcripts/ConversationTurn.h"
#include "transcripts/claude/ClaudeTurns.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <utility>

using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;

namespace {

constexpr std::chrono::seconds kStopLifetime{600};
// Each write of the settings file is synced to disk, on the main thread.
constexpr std::chrono::milliseconds kStopsWriteDelay{500};
const QString kStoppedSessionsKey = QStringLiteral("Vestibrook.StoppedSessions.v1");

bool isRemembered(const QDateTime& stoppedAt, const QDateTime& now)
{
    return stoppedAt.msecsTo(now) < std::chrono::milliseconds(kStopLifetime).count();
}

/// The stored stops, as seconds since 1970 with a fraction; absent unless every value is a number.
std::optional<QHash<QString, QDateTime>> decodeStops(const QByteArray& data)
{
    const QJsonDocument document = QJsonDocument::fromJson(data);
    if (!document.isObject())
        return std::nullopt;
    QHash<QString, QDateTime> stops;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it->isDouble())
            return std::nullopt;
        stops.insert(it.key(), QDateTime::fromMSecsSinceEpoch(qint64(it->toDouble() * 1000.0), Qt::UTC));
    }
    return stops;
}

/// A stop past its lifetime, or a traced suppression that no longer names the session's stop.
bool hasStaleStopNote(const SessionNotes& notes, const QDateTime& now)
{
    const bool expired = notes.stoppedAt && !isRemembered(*notes.stoppedAt, now);
    return expired || (notes.loggedUserOnlySuppressionStop && notes.loggedUserOnlySuppressionStop != notes.stoppedAt);
}

void tidyStopNotes(SessionNotes& notes, const QDateTime& now)
{
    if (notes.stoppedAt && !isRemembered(*notes.stoppedAt, now))
        notes.stoppedAt.reset();
    if (notes.loggedUserOnlySuppressionStop != notes.stoppedAt)
        notes.loggedUserOnlySuppressionStop.reset();
}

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

void SessionLifecycle::restoreStoppedSessions()
{
    const auto stored = decodeStops(Defaults::standard()->data(kStoppedSessionsKey));
    if (!stored)
        return;
    const QDateTime now = m_clock->now();
    for (auto it = stored->cbegin(); it != stored->cend(); ++it) {
        if (!isRemembered(*it, now))
            continue;
        m_store.set(it.key(), &SessionNotes::stoppedAt, *it);
        scheduleStopExpiry(it.key(), *it);
    }
    saveStoppedSessions();
}

void SessionLifecycle::saveStoppedSessions()
{
    const QDateTime now = m_clock->now();
    bool stale = false;
    m_store.forEachNotes([&](const QString&, const SessionNotes& notes) { stale = stale || hasStaleStopNote(notes, now); });
    // A sweep copies every session's notes; this runs on each stop, so only when there is something to tidy.
    if (stale)
        m_store.sweep([&](const QString&, SessionNotes& notes) { tidyStopNotes(notes, now); });
    QJsonObject saved;
    m_store.forEachNotes([&](const QString& sessionId, const SessionNotes& notes) {
        if (notes.stoppedAt)
            saved.insert(sessionId, static_cast<double>(notes.stoppedAt->toMSecsSinceEpoch()) / 1000.0);
    });
    m_unwrittenStops = QJsonDocument(saved).toJson(QJsonDocument::Compact);
    if (!m_stopsWriteTimer)
        m_stopsWriteTimer = m_clock->startTimer(kStopsWriteDelay, false, [this] { writeStoppedSessions(); });
}

void SessionLifecycle::writeStoppedSessions()
{
    m_stopsWriteTimer.reset();
    if (auto stops = std::exchange(m_unwrittenStops, std::nullopt))
        Defaults::standard()->set(kStoppedSessionsKey, *stops);
}

void SessionLifecycle::rememberStoppedSession(const QString& sessionId, const QDateTime& at)
{
    if (sessionId.isEmpty())
        return;
    m_store.set(sessionId, &SessionNotes::stoppedAt, at);
    saveStoppedSessions();
    scheduleStopExpiry(sessionId, at);
}

void SessionLifecycle::scheduleStopExpiry(const QString& sessionId, const QDateTime& at)
{
    // A restored stop expires at its own time, not ten minutes after the restart.
    m_stopsToExpire.insert(sessionId, at);
    // A timer armed for an earlier stop stays: when it fires it arms again for the next one.
    if (!m_stopExpiryTimer || at < m_stopExpiryArmedFor)
        armStopExpiry();
}

// One timer for every remembered stop: a burst of sessions ending holds one timer, not one each.
void SessionLifecycle::armStopExpiry()
{
    if (m_stopsToExpire.isEmpty()) {
        m_stopExpiryTimer.reset();
        return;
    }
    m_stopExpiryArmedFor = *std::min_element(m_stopsToExpire.cbegin(), m_stopsToExpire.cend());
    const auto left =
        std::max<qint64>(0, m_clock->now().msecsTo(m_stopExpiryArmedFor.addSecs(kStopLifetime.count())));
    m_stopExpiryTimer = m_clock->startTimer(std::chrono::milliseconds(left), false, [this] { expireDueStops(); });
}

void SessionLifecycle::expireDueStops()
{
    const QDateTime now = m_clock->now();
    bool expired = false;
    for (auto it = m_stopsToExpire.begin(); it != m_stopsToExpire.end();) {
        if (isRemembered(*it, now)) {
            ++it;
            continue;
        }
        if (m_store.notes(it.key()).stoppedAt.value_or(QDateTime()) == *it) {
            m_store.reset(it.key(), &SessionNotes::stoppedAt);
            expired = true;
        }
        it = m_stopsToExpire.erase(it);
    }
    if (expired)
        saveStoppedSessions();
    armStopExpiry();
}

void SessionLifecycle::forgetStoppedSession(const QString& sessionId)
{
    if (sessionId.isEmpty())
        return;
    m_store.update(sessionId, [](SessionNotes& notes) {
        notes.stoppedAt.reset();
        notes.loggedUserOnlySuppressionStop.reset();
    });
    saveStoppedSessions();
}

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
