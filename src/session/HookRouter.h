#pragma once

#include "services/SoundPlayer.h"
#include "session/SessionServices.h"
#include "transcripts/ConversationInfo.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class Clock;
class CompactionDisplay;
class DisplayState;
class DoneTurnGate;
struct HookEvent;
class PermissionBoard;
class PromptActivation;
class RefreshCoordinator;
class SessionHolds;
class SessionLifecycle;
class SessionStore;
class TerminalBindings;
class TurnActivity;
class TurnEnds;

/// Reads each hook event once and hands it to the owners of what it changes: the prompt
/// activation, the turn ends, the lifecycle (sub-agents), the compaction display, the permission
/// board (requests, dismissals, questions), the turn activity (hook and tool times), the terminal
/// bindings and the done sound's notes, its own. It also knows which session a hook payload
/// names. Main thread only.
class HookRouter {
public:
    HookRouter(std::shared_ptr<Clock> clock, SessionStore& store, TurnActivity& activity, PermissionBoard& board,
               PromptActivation& activation, SessionLifecycle& lifecycle, TurnEnds& turnEnds,
               SessionHolds& holds, CompactionDisplay& compaction, TerminalBindings& bindings,
               DoneTurnGate& doneTurnGate, DisplayState& display, RefreshCoordinator& refresh, MirrorTasks& mirror,
               SoundPlayer& sounds);
    Q_DISABLE_COPY_MOVE(HookRouter)

    /// One event from the hook socket, in arrival order; an event of a session whose earlier
    /// event still reads its transcript waits for it.
    void handleEvent(const QString& event, const QJsonObject& payload);

    /// Plays the event's sound, named for the session's agent when the session is listed.
    void playLifecycleSound(SoundPlayer::Event event, const QString& sessionId);

private:
    /// The first published record of the session; none for a hook that names no session.
    [[nodiscard]] std::optional<ConversationReader::ConversationInfo> publishedRecord(const QString& sessionId) const;
    void routeHookEvent(const HookEvent& event);
    void recordHookActivity(const HookEvent& event);
    void recordHookTerminal(const HookEvent& event);
    void autoAllowQuestionHook(const HookEvent& event);
    void dispatchEventFamily(const HookEvent& event);
    void handleToolStart(const HookEvent& event);
    void settleEscalatedCodexToolStart(const HookEvent& event);
    void handleToolEnd(const HookEvent& event);
    void handleToolFailureExitCode(const HookEvent& event);
    void handlePromptSubmit(const HookEvent& event);
    void handleSessionStart(const HookEvent& event);
    void handleTurnEnd(const HookEvent& event);
    void handleAttentionNotification(const HookEvent& event);
    void handleCompactionEvent(const HookEvent& event);

    std::shared_ptr<Clock> m_clock;
    SessionStore& m_store;
    TurnActivity& m_activity;
    PermissionBoard& m_board;
    PromptActivation& m_activation;
    SessionLifecycle& m_lifecycle;
    TurnEnds& m_turnEnds;
    SessionHolds& m_holds;
    CompactionDisplay& m_compaction;
    TerminalBindings& m_bindings;
    DoneTurnGate& m_doneTurnGate;
    DisplayState& m_display;
    RefreshCoordinator& m_refresh;
    MirrorTasks& m_mirror;
    SoundPlayer& m_sounds;
};
