/*
 * Carries the start and the end of a turn from the hooks into the session's notes and the mirror.
 * A prompt activates the session first and clears the last turn's tool notes only if that
 * succeeded. A stop marks the session done, clears the same notes and then passes a copy of the
 * record to mirrorTurnEnd, unless a permission or question still waits.
 */
#include "session/SessionLifecycle.h"

#include "platform/DebugTrace.h"
#include "session/CompactionDisplay.h"
#include "session/ConversationRecords.h"
#include "session/PermissionBoard.h"
#include "session/SessionInternal.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/StopConfirmations.h"

using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;

namespace {

// Shared by both ends of a turn, so that tool times from one turn are not read as belonging to the
// next.
void clearToolNotes(SessionNotes& notes)
{
    notes.toolStartedAt.reset();
    notes.toolEndedAt.reset();
    notes.approvedToolRunAt.reset();
}

}  // namespace

void SessionLifecycle::submitPrompt(const QString& sessionId, const QJsonObject& payload,
                                    std::function<void()> onActivated)
{
    // The rest runs in the callback, since activation can be refused: then neither `onActivated`
    // nor the reset of the notes takes place.
    markSessionsActive(payload, [this, sessionId, onActivated = std::move(onActivated)](bool activated) {
        if (!activated)
            return;
        onActivated();
        if (sessionId.isEmpty())
            return;
        m_store.update(sessionId, [](SessionNotes& notes) {
            clearToolNotes(notes);
            // Rearms the done sound for the turn that begins here; endTurn leaves this flag alone.
            notes.doneSoundPlayed = false;
        });
    });
}

void SessionLifecycle::endTurn(const QString& sessionId, const QString& event, const QJsonObject& payload)
{
    m_compaction.endOnActivity(payload, true);
    markSessionsDone(payload);
    // The two steps above work from the payload and run even without an id; everything below is
    // keyed by it.
    if (sessionId.isEmpty())
        return;
    m_store.update(sessionId, clearToolNotes);
    // Looked up after markSessionsDone, so the copy carries what that call has published by now.
    const auto index = firstIndexOfSession(conversations(), sessionId);
    const std::optional<ConversationInfo> current =
        index ? std::optional(conversations().at(*index)) : std::nullopt;
    // Either source is enough: a card on the board, or a record still in the permission state
    // without one.
    const bool pendingPermission =
        m_cards.hasPendingPermission(sessionId) || (current && current->state == SessionState::permission);
    const bool pendingQuestion = m_cards.hasQuestionCard(sessionId);
    // A request that still waits for the user must not be covered by a "complete" status, so the
    // whole mirror step is skipped, including the upload of the turn's rows.
    if (pendingPermission || pendingQuestion)
        debugLog(QStringLiteral("STOP-SKIP-COMPLETED-STATUS-PENDING sid=") + sessionId + QStringLiteral(" event=") +
                 event + QStringLiteral(" perm=") + SessionInternal::boolText(pendingPermission) +
                 QStringLiteral(" question=") + SessionInternal::boolText(pendingQuestion));
    else
        mirrorTurnEnd(sessionId, current);
}

// The finished turn's rows go up now; a session the model does not list yet is caught by the
// next periodic pass. The live status says "complete", except for an idle conversation and a
// stopped Claude session, whose last answer may still be on its way to the transcript: that one
// is confirmed from the transcript first.
void SessionLifecycle::mirrorTurnEnd(const QString& sid, const std::optional<ConversationInfo>& conversation)
{
    const bool stoppedClaude = conversation && conversation->agentType == ConversationReader::AgentType::claude &&
                               m_store.notes(sid).stop.at.has_value();
    if (stoppedClaude && m_host.mirror())
        m_stopConfirmations->confirm(sid, m_store.notes(sid).stop.at.value_or(QDateTime()), conversation->sessionFile);
    // For a stopped Claude session this is false even when there is no mirror to confirm through.
    // An unlisted conversation counts as complete, as there is no idle state to hold it back.
    const bool complete = !stoppedClaude && (!conversation || conversation->state != SessionState::idle);
    // The task captures copies, so it does not depend on the record staying in the published list.
    m_host.startMirrorTask([sid, conversation, complete](SessionMirror& mirror) {
        if (conversation)
            mirror.scheduleTurnsSync(*conversation, std::chrono::milliseconds(0));
        else
            mirror.forceNextTurnsUpload();
        if (complete)
            mirror.enqueueLiveStatus(sid, QStringLiteral("complete"), std::nullopt);
    });
}
