/*
 * Takes hook events on the main thread and passes each to the parts of the session model it
 * concerns: activity, terminals, permission and question cards, sounds and turn ends. An event is
 * first held back if its session has to wait, then parsed once, then given the bookkeeping shared
 * by all kinds before its own handler runs. Old permission cards are dismissed before a new
 * request is taken in, so an event cannot clear the card it has just brought. Per-session notes,
 * such as whether the done sound has played, live in the store.
 */
#include "session/HookRouter.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/Log.h"
#include "platform/SoftAssert.h"
#include "platform/TextUtil.h"
#include "session/CompactionDisplay.h"
#include "session/ConversationRecords.h"
#include "session/DisplayState.h"
#include "session/DoneTurnGate.h"
#include "session/HookDismissals.h"
#include "session/HookEvent.h"
#include "session/HookEventNames.h"
#include "session/HookPayloads.h"
#include "session/HookRequestKeys.h"
#include "session/HookSessionIds.h"
#include "session/PendingPermissionCards.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoard.h"
#include "session/PermissionDismissals.h"
#include "session/PermissionIntake.h"
#include "session/PermissionRequests.h"
#include "session/PermissionOptions.h"
#include "session/QuestionCards.h"
#include "session/RefreshCoordinator.h"
#include "session/SessionHolds.h"
#include "session/PromptActivation.h"
#include "session/SessionLifecycle.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/TerminalBindings.h"
#include "session/TranscriptNames.h"
#include "session/TurnActivity.h"
#include "session/TurnEnds.h"
#include "shared/PermissionDedup.h"
#include "shared/SessionIds.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace {

using Log::boolText;

constexpr qsizetype kToolSummaryLength = 60;
// Ten minutes: an end hook for a session whose record last moved before that makes no done sound.
constexpr qint64 kDoneSoundMaxAgeSecs = 600;

// Used for the log line only. It also shows an id sent as a number, which the payload readers
// would treat as absent.
QString payloadSessionText(const QJsonObject& payload)
{
    const QJsonValue value = payload.value(QLatin1String("session_id"));
    if (value.isString())
        return value.toString();
    return value.isDouble() ? QString::number(value.toDouble()) : QString();
}

QString hookToolName(const HookEvent& event)
{
    return event.toolName.isEmpty() ? QStringLiteral("Tool") : event.toolName;
}

/// What the tool works on, short: a file's name, else the start of its command or pattern.
QString toolInputSummary(const QJsonObject& input)
{
    const QString path = HookPayloads::stringValue(input, QStringLiteral("file_path"));
    if (!path.isEmpty())
        return QFileInfo(path).fileName();
    // The first non-empty text wins, so "description" shows only when there is neither a command
    // nor a pattern.
    for (const char* key : {"cmd", "command", "pattern", "description"}) {
        const QString text = HookPayloads::stringValue(input, QLatin1String(key));
        if (!text.isEmpty())
            return TextUtil::firstCharacters(text, kToolSummaryLength);
    }
    return {};
}

}  // namespace

// Apart from the clock, the collaborators are held by reference and must outlive the router.
HookRouter::HookRouter(std::shared_ptr<Clock> clock, SessionStore& store, TurnActivity& activity,
                       PermissionBoard& board, PromptActivation& activation, SessionLifecycle& lifecycle,
                       TurnEnds& turnEnds, SessionHolds& holds, CompactionDisplay& compaction,
                       TerminalBindings& bindings, DoneTurnGate& doneTurnGate, DisplayState& display,
                       RefreshCoordinator& refresh, MirrorTasks& mirror, SoundPlayer& sounds)
    : m_clock(std::move(clock)),
      m_store(store),
      m_activity(activity),
      m_board(board),
      m_activation(activation),
      m_lifecycle(lifecycle),
      m_turnEnds(turnEnds),
      m_holds(holds),
      m_compaction(compaction),
      m_bindings(bindings),
      m_doneTurnGate(doneTurnGate),
      m_display(display),
      m_refresh(refresh),
      m_mirror(mirror),
      m_sounds(sounds)
{
}

void HookRouter::handleEvent(const QString& event, const QJsonObject& payload)
{
    VB_ASSERT_MAIN_THREAD(return);
    const QString sessionId = m_board.hookSessionIds().resolve(payload);
    // A held event starts again from the top later, so its session id is resolved anew and nothing
    // has been recorded for it yet. The closure copies the name and payload because the caller's
    // references will be gone by then.
    if (m_holds.waitFor(sessionId, [this, event, payload] { handleEvent(event, payload); }))
        return;
    debugLog(QStringLiteral("handleEvent=") + event + QStringLiteral(" sid=") + payloadSessionText(payload));
    const auto knownCodex = [this](const QString& compact) {
        return m_board.hookSessionIds().isKnownCodexSession(compact);
    };
    routeHookEvent(HookEvent::parse(event, payload, knownCodex));
}

void HookRouter::routeHookEvent(const HookEvent& event)
{
    // Activity and terminal are noted for every kind of event, including those that have no
    // handler of their own.
    recordHookActivity(event);
    recordHookTerminal(event);
    // Claude's transcripts never name the window; its hooks do, and the model name may mislead.
    if (event.contextWindowSize)
        m_store.editPublished(event.sessionId, [&](ConversationInfo& c) { c.contextWindowSize = *event.contextWindowSize; });
    // isPermissionRequestEvent refuses the question tool, so the intake below is not what answers
    // its permission hook; this call is.
    autoAllowQuestionHook(event);
    // An escalated tool start is left out because handleToolStart deals with it, either as a new
    // request or by settling exactly the cards it names.
    if (HookEventNames::mayDismissPermission(event.name) && !event.isEscalatedSandboxRequest)
        m_board.hookDismissals().handle(event.name, event.payload);
    dispatchEventFamily(event);
    // A tool start hands its own request over; every other request goes last.
    if (event.isPermissionRequest && event.kind != HookEvent::Kind::toolStart)
        m_board.intake().handle(event.name, event.payload);
}

void HookRouter::dispatchEventFamily(const HookEvent& event)
{
    switch (event.kind) {
    case HookEvent::Kind::sessionStart:
        handleSessionStart(event);
        break;
    case HookEvent::Kind::turnEnd:
        handleTurnEnd(event);
        break;
    case HookEvent::Kind::notification:
        handleAttentionNotification(event);
        break;
    case HookEvent::Kind::promptSubmit:
        handlePromptSubmit(event);
        break;
    case HookEvent::Kind::toolStart:
        handleToolStart(event);
        break;
    case HookEvent::Kind::toolEnd:
        handleToolEnd(event);
        break;
    case HookEvent::Kind::toolFailure:
        handleToolFailureExitCode(event);
        break;
    case HookEvent::Kind::compaction:
        handleCompactionEvent(event);
        break;
    // Activity of the sub-agent and its parent has already been noted by recordHookActivity; what
    // is left is the parent's list of sub-agents.
    case HookEvent::Kind::subagent:
        m_lifecycle.refreshParentSubAgents(event.payload);
        break;
    case HookEvent::Kind::other:
        break;
    }
}

// A prompt submit is not activity yet: the activation decides whether the session woke up.
void HookRouter::recordHookActivity(const HookEvent& event)
{
    if (event.name == QLatin1String("UserPromptSubmit"))
        return;
    const QDateTime now = m_clock->now();
    QStringList ids;
    if (!event.sessionId.isEmpty())
        ids << event.sessionId;
    // Work in a child session counts as activity of its parent too, with the same time for both.
    if (!event.parentSessionId.isEmpty())
        ids << event.parentSessionId;
    for (const QString& id : ids)
        m_activity.noteHookActivity(id, now);
}

void HookRouter::recordHookTerminal(const HookEvent& event)
{
    const auto& tty = event.terminalTty;
    const auto& pane = event.terminalPane;
    // One usable value is enough: a tty of "none" with a non-empty pane is still recorded.
    const bool usable = (tty && HookPayloads::isUsableTTY(*tty)) || (pane && !pane->isEmpty());
    if (!usable || event.sessionId.isEmpty())
        return;
    m_bindings.record(event.sessionId, event.payload, event.agentType);
    debugLog(QStringLiteral("TERMINAL-META sid=") + event.sessionId + QStringLiteral(" tty=") +
             tty.value_or(QStringLiteral("nil")) + QStringLiteral(" pane=") + pane.value_or(QStringLiteral("nil")));
}

// The question tool asks in the terminal; its blocking permission hook is let through at once.
void HookRouter::autoAllowQuestionHook(const HookEvent& event)
{
    if (!HookPayloads::isPermissionRequestEventName(event.name) ||
        event.toolName != QLatin1String("AskUserQuestion"))
        return;
    const QString& sessionId = event.sessionId;
    // Without a session id no response is written and no card is tried.
    if (sessionId.isEmpty())
        return;
    const auto result =
        PermissionResponseFile::write(QStringLiteral("AskUserQuestion"), event.payload, QStringLiteral("allow"));
    // A failed write is only logged; the question card below is still tried.
    if (!result.written)
        debugLog(QStringLiteral("PERM-AUTO-WRITE-FAIL sid=") + sessionId +
                 QStringLiteral(" tool=AskUserQuestion err=") + result.error);
    debugLog(QStringLiteral("QUESTION-HOOK-AUTO-ALLOW sid=") + sessionId + QStringLiteral(" wrote=") +
             boolText(result.written));
    // The request carries the question as well: a tool-start hook that was lost on a busy
    // machine still leaves the question its card.
    if (!m_store.isAskingQuestion(sessionId) && m_board.questions().start(sessionId, event.toolInput, event.payload))
        debugLog(QStringLiteral("QUESTION-CARD-FROM-REQUEST sid=") + sessionId);
}

// An empty id returns at once, so it cannot match a record whose own id is empty.
std::optional<ConversationInfo> HookRouter::publishedRecord(const QString& sessionId) const
{
    return sessionId.isEmpty() ? std::nullopt : firstRecordOfSession(m_store.published(), sessionId);
}

// Without a record the sound is still requested, only with no agent named.
void HookRouter::playLifecycleSound(SoundPlayer::Event event, const QString& sessionId)
{
    const auto conversation = publishedRecord(sessionId);
    m_sounds.playSound(event, conversation
                                  ? std::optional(ConversationReader::AgentTypes::rawValue(conversation->agentType))
                                  : std::nullopt);
}

void HookRouter::handleToolStart(const HookEvent& event)
{
    // The intake takes the whole event: no tool start is noted and the last tool text stays as it
    // was.
    if (event.isPermissionRequest) {
        m_board.intake().handle(event.name, event.payload);
        return;
    }
    const QString& sid = event.sessionId;
    if (sid.isEmpty())
        return;
    const bool codexShortId = HookPayloads::isShortIdToolStart(event.name, sid);
    // isPermissionRequestEvent turns this same combination down, so such an event gets past the
    // check above and is settled here instead of opening a card.
    if (event.isEscalatedSandboxRequest && (event.isCodex || codexShortId)) {
        settleEscalatedCodexToolStart(event);
        return;
    }
    // While a Codex approval is open its tool text and status stay as they are.
    if (m_board.hookSessionIds().isCodex(sid, event.payload) && m_board.hasPendingPermission(sid)) {
        debugLog(QStringLiteral("PERM-SKIP-CODEX-PRETOOL-STATUS sid=") + sid + QStringLiteral(" event=") + event.name);
        return;
    }
    // Reached only by ordinary tool starts; the branches above return early so that an open
    // approval is not shown as a running tool.
    m_activity.toolStarted(sid, m_clock->now());
    const QString tool = hookToolName(event);
    const QJsonObject& input = event.toolInput;
    const QString summary = toolInputSummary(input);
    // A "Read" of "/a/b/main.cpp" is shown as "Read main.cpp". With no summary the tool's name
    // stands alone.
    m_store.editPublished(sid, [&](ConversationInfo& c) { c.lastToolUse = summary.isEmpty() ? tool : tool + u' ' + summary; });
    // A start without input has no question to show, so no card is tried.
    if (tool == QLatin1String("AskUserQuestion") && !input.isEmpty())
        (void)m_board.questions().start(sid, input, event.payload);
}

// An escalated Codex pre-tool hook is the approved call starting: the cards it names are settled.
void HookRouter::settleEscalatedCodexToolStart(const HookEvent& event)
{
    const QString& sid = event.sessionId;
    const QDateTime now = m_clock->now();
    const QStringList keys = HookRequestKeys::permissionKeyCandidates(event.name, event.payload);
    // Noted whether or not a card is found below, because the call has started either way.
    m_board.requests().noteEscalatedToolStarts(sid, keys, now);
    m_activity.toolStarted(sid, now);
    const auto matchedKey = m_board.cards().matching(sid, event.name, event.payload);
    QList<PermissionInfo> settled;
    // When the cards name one matching key, only cards with exactly that key are settled; the
    // candidate keys serve as a fallback when there is no match. This keeps other open requests of
    // the session in place.
    for (const PermissionInfo& card : filterPermissionsBySession(m_board.cards().rows(), sid))
        if (matchedKey ? card.dedupKey == *matchedKey : keys.contains(card.dedupKey))
            settled << card;
    if (!settled.isEmpty()) {
        m_board.dismissals().settle(settled, QStringLiteral("CodexPreToolUse"));
        // The rows are read again after settling. The session's permission state is cleared only
        // once its last card is gone, so another open approval keeps it.
        if (!containsPermissionForSession(m_board.cards().rows(), sid))
            m_board.clearSessionPermissionState(sid);
    }
    debugLog(QStringLiteral("PERM-SKIP-CODEX-PRETOOL-STATUS sid=") + sid + QStringLiteral(" event=") + event.name +
             QStringLiteral(" escalated=true startedKeys=") + QString::number(keys.size()));
}

void HookRouter::handleToolEnd(const HookEvent& event)
{
    // Stands outside the session check below, so it also runs for an event without a session id.
    m_compaction.endOnActivity(event.payload, false);
    const QString& sid = event.sessionId;
    if (!sid.isEmpty()) {
        m_activity.toolEnded(sid, m_clock->now());
        // Only the agent's own "tool_name" marks the question tool's end.
        const bool question =
            HookPayloads::stringValue(event.payload, QStringLiteral("tool_name")) == QLatin1String("AskUserQuestion");
        if (question)
            m_board.questions().end(sid);
        // The record is copied into the task, which therefore does not depend on the published
        // list staying unchanged. A session that is not listed gets no mirror task.
        if (const auto conversation = firstRecordOfSession(m_store.published(), sid))
            m_mirror.startMirrorTask([conversation = *conversation, question](SessionMirror& mirror) {
                mirror.scheduleTurnsSync(conversation, std::chrono::milliseconds(0));
                // The tool is done and the agent works on; an answered question is followed by
                // a watch for the question the agent asks next instead.
                if (question)
                    mirror.watchForFollowUpQuestion(conversation.sessionId, conversation.projectPath,
                                                    ConversationReader::AgentTypes::rawValue(conversation.agentType));
                else
                    mirror.enqueueLiveStatus(conversation.sessionId, QStringLiteral("active"), conversation);
            });
    }
    // Also outside the session check: a failed command makes its sound even when the event names
    // no session.
    handleToolFailureExitCode(event);
}

void HookRouter::handleToolFailureExitCode(const HookEvent& event)
{
    // The code arrives as a JSON number. Zero is success and a fraction such as 1.5 is no exit
    // code, so both are ignored; 1 and -1 both count as failures.
    if (!event.exitCode || *event.exitCode != std::trunc(*event.exitCode) || *event.exitCode == 0)
        return;
    // Sessions are keyed by their compact id; the raw id's first characters are not that id.
    const QString& raw = event.rawSessionId;
    QString sessionId;
    if (!raw.isEmpty()) {
        // Tries the id as sent, then its compact form, then the id the event was parsed to, and
        // takes the first that has a record. If none has, `sessionId` stays empty and the error
        // sound plays without an agent.
        for (const QString& candidate : {raw, SessionIds::compactSessionId(raw), event.sessionId})
            if (firstRecordOfSession(m_store.published(), candidate)) {
                sessionId = candidate;
                break;
            }
    }
    playLifecycleSound(SoundPlayer::Event::taskError, sessionId);
}

void HookRouter::handlePromptSubmit(const HookEvent& event)
{
    // A copy, where the other handlers take a reference, because the callback below may run after
    // the event is gone.
    const QString sid = event.sessionId;
    // Sound and reset sit in the callback, so they follow the activation's decision and do not
    // happen for every submit.
    m_activation.submitPrompt(sid, event.payload, [this, sid] {
        playLifecycleSound(SoundPlayer::Event::promptSubmitted, sid);
        // The new turn may play its own done sound.
        if (!sid.isEmpty())
            m_store.reset(sid, &SoundNotes::donePlayed);
    });
}

// Only plays a sound. An event without a session id stays silent here, unlike at a turn end.
void HookRouter::handleSessionStart(const HookEvent& event)
{
    const QString& sid = event.sessionId;
    if (!sid.isEmpty())
        playLifecycleSound(SoundPlayer::Event::sessionStart, sid);
}

void HookRouter::handleTurnEnd(const HookEvent& event)
{
    const QString& sid = event.sessionId;
    // Read before endTurn, which may change the record; the sound tests below need it as it stood
    // when the event came.
    const auto conversation = publishedRecord(sid);
    // One done sound per turn, for a turn that moved recently, unless its project is muted.
    if (sid.isEmpty()) {
        // With no id there are no notes to check, so this sound plays for each such event.
        playLifecycleSound(SoundPlayer::Event::taskComplete, sid);
    } else if (conversation && conversation->lastModified.secsTo(m_clock->now()) <= kDoneSoundMaxAgeSecs &&
               !m_store.notes(sid).sound.donePlayed && !m_doneTurnGate.isDoneTurnAlreadyNotified(*conversation) &&
               !m_display.checkProjectMuted(conversation->projectName)) {
        // Marks the turn as sounded, so a second end event, such as "SessionEnd" after "Stop",
        // stays silent. The next accepted prompt clears the mark in handlePromptSubmit.
        m_store.set(sid, &SoundNotes::donePlayed, true);
        playLifecycleSound(SoundPlayer::Event::taskComplete, sid);
    }
    // Ending the turn and asking for a refresh do not depend on the sound; a muted or stale
    // session goes through both.
    m_turnEnds.endTurn(sid, event.name, event.payload);
    m_refresh.request(true);
    // Comes after endTurn, so the binding is still there while the turn is ended. It also removes
    // what recordHookTerminal may have stored from this very event. Other turn ends keep the
    // binding for the next turn.
    if (event.name == QLatin1String("SessionEnd") && !sid.isEmpty())
        m_bindings.forget(sid);
}

// Changes nothing in the model and only logs. If the event is a permission request as well,
// routeHookEvent passes it to the intake afterwards.
void HookRouter::handleAttentionNotification(const HookEvent& event)
{
    const QString& sid = event.sessionId;
    const auto conversation = publishedRecord(sid);
    debugLog(QStringLiteral("Notification attention-only sid=") + sid + QStringLiteral(" hasPerm=") +
             boolText(m_board.hasPendingPermission(sid)) + QStringLiteral(" state=") +
             (conversation ? ConversationReader::SessionStates::name(conversation->state) : QStringLiteral("nil")));
}

void HookRouter::handleCompactionEvent(const HookEvent& event)
{
    // The sound has no once-per-turn mark like the done sound, so it is requested for each
    // compaction event.
    playLifecycleSound(SoundPlayer::Event::contextLimit, event.sessionId);
    m_compaction.start(event.payload, event.name);
}
