#include "session/IslandViewModel.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "session/HookPayloads.h"
#include "session/PendingPermissions.h"
#include "session/SessionInternal.h"
#include "session/SessionStore.h"

using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;

namespace {

using SessionInternal::boolText;

constexpr qint64 kDoneSoundMaxAgeSecs = 600;

}  // namespace

void IslandViewModel::handlePromptSubmit(const QJsonObject& payload)
{
    const QString sid = resolvedHookSessionId(payload);
    markSessionsActive(payload, [this, sid](bool activated) {
        if (!activated)
            return;
        playLifecycleSound(SoundPlayer::Event::promptSubmitted, sid);
        if (sid.isEmpty())
            return;
        m_store->update(sid, [](SessionNotes& notes) {
            notes.toolStartedAt.reset();
            notes.toolEndedAt.reset();
            notes.approvedToolRunAt.reset();
            notes.doneSoundPlayed = false;
        });
    });
}

void IslandViewModel::handleSessionStart(const QJsonObject& payload)
{
    const QString sid = resolvedHookSessionId(payload);
    if (!sid.isEmpty())
        playLifecycleSound(SoundPlayer::Event::sessionStart, sid);
}

void IslandViewModel::handleTurnEnd(const QString& event, const QJsonObject& payload)
{
    const QString sid = resolvedHookSessionId(payload);
    const auto conversation = sid.isEmpty() ? std::nullopt : hookConversation(sid);
    // One done sound per turn, for a turn that moved recently, unless its project is muted.
    if (sid.isEmpty()) {
        playLifecycleSound(SoundPlayer::Event::taskComplete, sid);
    } else if (conversation && conversation->lastModified.secsTo(m_clock->now()) <= kDoneSoundMaxAgeSecs &&
               !m_store->notes(sid).doneSoundPlayed && !isDoneTurnAlreadyNotified(*conversation) &&
               !checkProjectMuted(conversation->projectName)) {
        m_store->set(sid, &SessionNotes::doneSoundPlayed, true);
        playLifecycleSound(SoundPlayer::Event::taskComplete, sid);
    }
    endCompactionOnActivity(payload, true);
    markSessionsDone(payload);
    if (!sid.isEmpty()) {
        m_store->update(sid, [](SessionNotes& notes) {
            notes.toolStartedAt.reset();
            notes.toolEndedAt.reset();
            notes.approvedToolRunAt.reset();
        });
        const auto current = hookConversation(sid);
        const bool pendingPermission =
            hasPendingPermission(sid) || (current && current->state == SessionState::permission);
        const bool pendingQuestion = std::any_of(pendingQuestions().begin(), pendingQuestions().end(),
                                                 [&](const PermissionInfo& card) { return card.sessionId == sid; });
        if (pendingPermission || pendingQuestion)
            debugLog(QStringLiteral("STOP-SKIP-COMPLETED-STATUS-PENDING sid=") + sid + QStringLiteral(" event=") +
                     event + QStringLiteral(" perm=") + boolText(pendingPermission) + QStringLiteral(" question=") +
                     boolText(pendingQuestion));
        else
            mirrorTurnEnd(sid, current);
    }
    refresh(true);
    if (event == QLatin1String("SessionEnd") && !sid.isEmpty())
        forgetTerminalSession(sid);
}

// The finished turn's rows go up now; a session the model does not list yet is caught by the
// next periodic pass. The live status says "complete", except for an idle conversation and a
// stopped Claude session, whose last answer may still be on its way to the transcript: that one
// is confirmed from the transcript first.
void IslandViewModel::mirrorTurnEnd(const QString& sid, const std::optional<ConversationInfo>& conversation)
{
    const bool stoppedClaude = conversation && conversation->agentType == ConversationReader::AgentType::claude &&
                               m_store->notes(sid).stoppedAt.has_value();
    if (stoppedClaude && m_mirror)
        recheckStoppedSession({.sessionId = sid,
                               .stopDate = m_store->notes(sid).stoppedAt.value_or(QDateTime()),
                               .sessionFile = conversation->sessionFile});
    const bool complete = !stoppedClaude && (!conversation || conversation->state != SessionState::idle);
    startMirrorTask([sid, conversation, complete](SessionMirror& mirror) {
        if (conversation)
            mirror.scheduleTurnsSync(*conversation, std::chrono::milliseconds(0));
        else
            mirror.forceNextTurnsUpload();
        if (complete)
            mirror.enqueueLiveStatus(sid, QStringLiteral("complete"), std::nullopt);
    });
}

void IslandViewModel::handleAttentionNotification(const QJsonObject& payload)
{
    const QString sid = resolvedHookSessionId(payload);
    const auto conversation = sid.isEmpty() ? std::nullopt : hookConversation(sid);
    debugLog(QStringLiteral("Notification attention-only sid=") + sid + QStringLiteral(" hasPerm=") +
             boolText(hasPendingPermission(sid)) + QStringLiteral(" state=") +
             (conversation ? ConversationReader::SessionStates::name(conversation->state) : QStringLiteral("nil")));
}

void IslandViewModel::handleCompactionEvent(const QString& event, const QJsonObject& payload)
{
    playLifecycleSound(SoundPlayer::Event::contextLimit, resolvedHookSessionId(payload));
    updateCompactionState(payload, event);
}
