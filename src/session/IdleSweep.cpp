#include "session/IdleSweep.h"

#include "platform/Clock.h"
#include "session/CodexPermissionRequests.h"
#include "session/PendingPermissionCards.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoard.h"
#include "session/SessionInternal.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/StoppedSessions.h"
#include "session/TranscriptNames.h"

#include <QSet>

#include <algorithm>

using SessionInternal::secondsBetween;

namespace {

constexpr double kIdleAfterSecs = 600.0;
constexpr int kBackendPermissionAgeSecs = 600;

}  // namespace

IdleSweep::IdleSweep(std::shared_ptr<Clock> clock, SessionStore& store, PermissionBoard& board,
                     StoppedSessions& stops, MirrorTasks& mirror)
    : m_clock(std::move(clock)), m_store(store), m_board(board), m_stops(stops), m_mirror(mirror)
{
}

IdleSweep::~IdleSweep() = default;

void IdleSweep::start(std::chrono::seconds interval)
{
    if (!m_timer)
        m_timer = m_clock->startTimer(interval, true, [this] { sweep(); });
}

bool IdleSweep::isStarted() const
{
    return m_timer != nullptr;
}

void IdleSweep::sweep()
{
    const QDateTime now = m_clock->now();
    reportIdleSessions(now);
    m_board.codexRequests().pruneTranscriptArtifacts(QStringLiteral("heartbeat"));
    m_board.pruneStaleNonblockingPermissions(now, SessionInternal::kStalePermissionSecs);
    forgetLongUnlistedSessions(now);
    m_mirror.startMirrorTask([](SessionMirror& mirror) { mirror.cleanupStalePermissions(kBackendPermissionAgeSecs); });
}

// Recorded as reported when the report starts, so a slow write is never doubled by the next sweep;
// without a backend the mark is kept too, so a backend set up later is not flooded.
void IdleSweep::reportIdleSessions(const QDateTime& now)
{
    for (const ConversationInfo& c : m_store.published()) {
        if (!c.completedAt || secondsBetween(*c.completedAt, now) < kIdleAfterSecs)
            continue;
        if (m_store.notes(c.sessionId).idle.reportedCompletion == *c.completedAt)
            continue;
        m_store.set(c.sessionId, &IdleNotes::reportedCompletion, *c.completedAt);
        m_mirror.startMirrorTask([sid = c.sessionId](SessionMirror& mirror) { mirror.reportSessionIdle(sid); });
    }
}

// A session that sends hooks but is never listed would keep its notes for good. The longest any
// reader honours a note is an hour (a tool start counts as running that long); a session with a
// card or a question on show, or a terminal binding, whose note follows it, keeps them.
void IdleSweep::forgetLongUnlistedSessions(const QDateTime& now)
{
    QSet<QString> kept;
    for (const ConversationInfo& c : m_store.published())
        kept.insert(c.sessionId);
    for (const PermissionInfo& card : m_board.cards().rows())
        kept.insert(card.sessionId);
    const auto keep = [&](const QString& sessionId) {
        const SessionNotes& notes = m_store.notes(sessionId);
        return kept.contains(sessionId) || notes.terminal.tty || notes.question.askedAt;
    };
    const QList<SessionNotes> forgotten = m_store.forgetNotedBefore(now.addSecs(-unlistedNotesLifetime.count()), keep);
    if (std::any_of(forgotten.begin(), forgotten.end(), [](const SessionNotes& notes) { return notes.stop.at; }))
        m_stops.save();
}
