/*
 * Ties a session ended by "/clear" to the one that carries on in the same folder. Noting a clear
 * stores the standardized folder and the time in the session's notes and mirrors a completed copy;
 * a later linking pass compares the waiting notes with the published list and hands a matching
 * pair to the mirror as a task. A note goes once it is linked or too old, so the linking pass has
 * to be repeated while notes wait.
 */
#include "session/ClearedSessionLinks.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/Paths.h"
#include "session/ConversationRecords.h"
#include "session/MirrorTasks.h"
#include "session/SessionInternal.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/TranscriptNames.h"

namespace {

constexpr double kClearedNoteSecs = 60.0;

// The state is set after the merge resets, on a copy: the caller's session entry keeps the state
// it had.
ConversationInfo clearedCopy(const ConversationInfo& old)
{
    ConversationInfo c = withMergeResets(old);
    c.state = SessionState::completed;
    c.subagentCount = c.claudeSubAgents.size();
    return c;
}

}  // namespace

ClearedSessionLinks::ClearedSessionLinks(std::shared_ptr<Clock> clock, SessionStore& store, MirrorTasks& mirror)
    : m_clock(std::move(clock)), m_store(store), m_mirror(mirror)
{
}

void ClearedSessionLinks::noteCleared(const ConversationInfo& session)
{
    const QString cwd = Paths::standardized(session.projectPath);
    m_store.set(session.sessionId, &SessionNotes::cleared, ClearedSession{.cwd = cwd, .timestamp = m_clock->now()});
    debugLog(QStringLiteral("CLEAR-TRACK sid=") + session.sessionId + QStringLiteral(" cwd=") + cwd);
    m_mirror.syncSessionNow(clearedCopy(session));
}

// The first active session in the folder is taken to be the one that went on after "/clear".
void ClearedSessionLinks::linkSuccessors()
{
    const QDateTime now = m_clock->now();
    const QList<ConversationInfo>& published = m_store.published();
    m_store.sweep([&](const QString& oldId, SessionNotes& notes) {
        if (!notes.cleared)
            return;
        // The age is checked before the search, so a note 61 s old is dropped even if a successor
        // is listed by now.
        if (SessionInternal::secondsBetween(notes.cleared->timestamp, now) > kClearedNoteSecs) {
            notes.cleared.reset();
            return;
        }
        const auto successor = std::find_if(published.begin(), published.end(), [&](const ConversationInfo& c) {
            return c.sessionId != oldId && c.state == SessionState::active &&
                   Paths::standardized(c.projectPath) == notes.cleared->cwd;
        });
        if (successor == published.end())
            return;
        debugLog(QStringLiteral("CLEAR-REPLACE old=") + oldId + QStringLiteral(" new=") + successor->sessionId);
        // Both ids are captured by value, since the task may run after the note and this published
        // list have changed.
        m_mirror.startMirrorTask([oldId, newId = successor->sessionId](SessionMirror& mirror) {
            mirror.markSessionReplaced(oldId, newId);
        });
        notes.cleared.reset();
    });
}
