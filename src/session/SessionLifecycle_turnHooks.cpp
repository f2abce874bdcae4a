#include "session/SessionLifecycle.h"

#include "platform/DebugTrace.h"
#include "session/ConversationRecords.h"
#include "session/PermissionBoard.h"
#include "session/SessionInternal.h"
#include "session/SessionStore.h"

using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;

namespace {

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
    markSessionsActive(payload, [this, sessionId, onActivated = std::move(onActivated)](bool activated) {
        if (!activated)
            return;
        onActivated();
        if (sessionId.isEmpty())
            return;
        m_store.update(sessionId, [](SessionNotes& notes) {
            clearToolNotes(notes);
            notes.doneSoundPlayed = false;
        });
    });
}

void SessionLifecycle::endTurn(const QString& sessionId, const QString& event, const QJsonObject& payload)
{
    endCompactionOnActivity(payload, true);
    markSessionsDone(payload);
    if (sessionId.isEmpty())
        return;
    m_store.update(sessionId, clearToolNotes);
    const auto index = firstIndexOfSession(conversations(), sessionId);
    const std::optional<ConversationInfo> current =
        index ? std::optional(conversations().at(*index)) : std::nullopt;
    const bool pendingPermission =
        m_cards.hasPendingPermission(sessionId) || (current && current->state == SessionState::permission);
    const bool pendingQuestion = m_cards.hasQuestionCard(sessionId);
    if (pendingPermission || pendingQuestion)
        debugLog(QStringLiteral("STOP-SKIP-COMPLETED-STATUS-PENDING sid=") + sessionId + QStringLiteral(" event=") +
                 event + QStringLiteral(" perm=") + SessionInternal::boolText(pendingPermission) +
                 QStringLiteral(" question=") + SessionInternal::boolText(pendingQuestion));
    else
        mirrorTurnEnd(sessionId, current);
}
