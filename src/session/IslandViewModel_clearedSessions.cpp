/*
 * Links a session ended by "/clear" to the one that carries on in the same folder and tells the
 * mirror about the replacement. A note leaves the book when it expires or a successor is found;
 * otherwise it waits for the next call.
 */
#include "session/IslandViewModel.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/Paths.h"
#include "session/MergePredicates.h"
#include "transcripts/ProjectIdentity.h"

using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;
using MergePredicates::secondsBetween;

namespace {

constexpr double kClearedNoteSecs = 60.0;

}  // namespace

// The agent goes on after "/clear" under a new session id in the same folder; the first active
// session there is taken to be that one.
void IslandViewModel::resolveClearedSessionReplacements()
{
    if (m_book.recentlyClearedSessions.isEmpty())
        return;
    const QDateTime now = m_clock->now();
    // The loop advances by hand because erase already returns the next entry.
    for (auto it = m_book.recentlyClearedSessions.begin(); it != m_book.recentlyClearedSessions.end();) {
        const QString oldId = it.key();
        // Expiry is tested first, so a note 61 seconds old is dropped even if a successor exists;
        // at exactly 60 it still counts.
        if (secondsBetween(it->timestamp, now) > kClearedNoteSecs) {
            it = m_book.recentlyClearedSessions.erase(it);
            continue;
        }
        const auto successor = std::find_if(conversations().begin(), conversations().end(), [&](const ConversationInfo& c) {
            return c.sessionId != oldId && c.state == SessionState::active &&
                   Paths::standardized(c.projectPath) == it->cwd;
        });
        if (successor == conversations().end()) {
            ++it;
            continue;
        }
        debugLog(QStringLiteral("CLEAR-REPLACE old=") + oldId + QStringLiteral(" new=") + successor->sessionId);
        // Both ids are copied, as the task must not depend on the list or the note.
        startMirrorTask([oldId, newId = successor->sessionId](SessionMirror& mirror) {
            mirror.markSessionReplaced(oldId, newId);
        });
        it = m_book.recentlyClearedSessions.erase(it);
    }
}
