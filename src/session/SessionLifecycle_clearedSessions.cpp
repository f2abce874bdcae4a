/*
 * Pairs a session ended by "/clear" with the active one that goes on in its folder and reports the
 * pair to the mirror. Each sweep drops a note that is too old, reports one that has found its
 * successor, and leaves the others for the next sweep.
 */
#include "session/SessionLifecycle.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/Paths.h"
#include "session/MergePredicates.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "transcripts/ProjectIdentity.h"

using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;
using MergePredicates::secondsBetween;

namespace {

constexpr double kClearedNoteSecs = 60.0;

}  // namespace

// The agent goes on after "/clear" under a new session id in the same folder; the first active
// session there is taken to be that one.
void SessionLifecycle::resolveClearedSessionReplacements()
{
    const QDateTime now = m_clock->now();
    m_store.sweep([&](const QString& oldId, SessionNotes& notes) {
        if (!notes.cleared)
            return;
        // A note exactly 60 seconds old is still matched; one of 61 seconds is dropped unreported.
        if (secondsBetween(notes.cleared->timestamp, now) > kClearedNoteSecs) {
            notes.cleared.reset();
            return;
        }
        const auto successor =
            std::find_if(conversations().begin(), conversations().end(), [&](const ConversationInfo& c) {
                // Only the project path is standardized here, so the note's folder must have been
                // stored in that form to match.
                return c.sessionId != oldId && c.state == SessionState::active &&
                       Paths::standardized(c.projectPath) == notes.cleared->cwd;
            });
        if (successor == conversations().end())
            return;
        debugLog(QStringLiteral("CLEAR-REPLACE old=") + oldId + QStringLiteral(" new=") + successor->sessionId);
        m_host.startMirrorTask([oldId, newId = successor->sessionId](SessionMirror& mirror) {
            mirror.markSessionReplaced(oldId, newId);
        });
        // Dropped once reported, so a later sweep does not pair the old session again.
        notes.cleared.reset();
    });
}
