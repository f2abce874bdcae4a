/*
 * Turns the hooks around a turn into lifecycle calls, sounds and log lines. The end of a turn
 * carries most of the logic: it decides on the done sound from the conversation and the session's
 * notes, then lets the lifecycle end the turn and requests a refresh. The other handlers mostly
 * pass the event on.
 */
#include "session/IslandViewModelPrivate.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "session/CompactionDisplay.h"
#include "session/DisplayState.h"
#include "session/DoneTurnGate.h"
#include "session/HookEvent.h"
#include "session/PermissionBoard.h"
#include "session/RefreshCoordinator.h"
#include "session/SessionInternal.h"
#include "session/SessionLifecycle.h"
#include "session/SessionStore.h"
#include "session/TerminalBindings.h"

namespace {

using SessionInternal::boolText;

// A conversation last modified 600 s ago still gets its done sound; at 601 s it stays silent.
constexpr qint64 kDoneSoundMaxAgeSecs = 600;

}  // namespace

void IslandViewModelPrivate::handlePromptSubmit(const HookEvent& event)
{
    const QString sid = event.sessionId;
    // The sound goes along as a callback, which leaves it to the lifecycle whether and when it is
    // played.
    m_lifecycle->submitPrompt(sid, event.payload,
                              [this, sid] { playLifecycleSound(SoundPlayer::Event::promptSubmitted, sid); });
}

void IslandViewModelPrivate::handleSessionStart(const HookEvent& event)
{
    const QString& sid = event.sessionId;
    if (!sid.isEmpty())
        playLifecycleSound(SoundPlayer::Event::sessionStart, sid);
}

void IslandViewModelPrivate::handleTurnEnd(const HookEvent& event)
{
    const QString& sid = event.sessionId;
    const auto conversation = sid.isEmpty() ? std::nullopt : hookConversation(sid);
    // One done sound per turn, for a turn that moved recently, unless its project is muted.
    if (sid.isEmpty()) {
        // Without a session there is no turn to check for age, repetition or muting, so the sound
        // is requested outright.
        playLifecycleSound(SoundPlayer::Event::taskComplete, sid);
    } else if (conversation && conversation->lastModified.secsTo(m_clock->now()) <= kDoneSoundMaxAgeSecs &&
               !m_store->notes(sid).doneSoundPlayed && !m_doneTurnGate->isDoneTurnAlreadyNotified(*conversation) &&
               !m_display->checkProjectMuted(conversation->projectName)) {
        // Set before playing, so a second end event finds the note and stays silent.
        m_store->set(sid, &SessionNotes::doneSoundPlayed, true);
        playLifecycleSound(SoundPlayer::Event::taskComplete, sid);
    }
    m_lifecycle->endTurn(sid, event.name, event.payload);
    m_refresh->request(true);
    // Other events that end a turn leave the session open, and its terminal binding must outlast
    // them.
    if (event.name == QLatin1String("SessionEnd") && !sid.isEmpty())
        m_terminalBindings->forget(sid);
}

void IslandViewModelPrivate::handleAttentionNotification(const HookEvent& event)
{
    // Writes a log line and changes no state; a missing conversation is logged as "nil".
    const QString& sid = event.sessionId;
    const auto conversation = sid.isEmpty() ? std::nullopt : hookConversation(sid);
    debugLog(QStringLiteral("Notification attention-only sid=") + sid + QStringLiteral(" hasPerm=") +
             boolText(m_permissions->hasPendingPermission(sid)) + QStringLiteral(" state=") +
             (conversation ? ConversationReader::SessionStates::name(conversation->state) : QStringLiteral("nil")));
}

void IslandViewModelPrivate::handleCompactionEvent(const HookEvent& event)
{
    playLifecycleSound(SoundPlayer::Event::contextLimit, event.sessionId);
    m_compaction->start(event.payload, event.name);
}
