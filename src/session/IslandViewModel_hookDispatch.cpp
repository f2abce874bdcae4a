/*
 * Takes the hook events that agents send and turns them into changes to sessions, cards and
 * terminal bindings. handleEvent resolves the session, lets a hold on it delay the event, then
 * parses it and passes it to routeHookEvent. There the order matters: activity and terminal are
 * recorded first, outdated cards are dismissed next, the handler for the event's kind runs, and a
 * new permission request is raised last. The remaining methods answer who a session is, from the
 * payload, the published list and the pending cards.
 */
#include "session/IslandViewModelPrivate.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/SoftAssert.h"
#include "session/HookEvent.h"
#include "session/HookEventNames.h"
#include "session/HookPayloads.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoard.h"
#include "session/PermissionOptions.h"
#include "session/SessionHolds.h"
#include "session/SessionLifecycle.h"
#include "session/SessionStore.h"
#include "session/TerminalBindings.h"
#include "shared/PermissionDedup.h"

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;

namespace {

// Gives the id as the payload sent it, for the log line only; the resolved id may differ. A
// numeric 42 becomes "42", and a missing value or another type gives an empty string.
QString payloadSessionText(const QJsonObject& payload)
{
    const QJsonValue value = payload.value(QLatin1String("session_id"));
    if (value.isString())
        return value.toString();
    return value.isDouble() ? QString::number(value.toDouble()) : QString();
}

}  // namespace

void IslandViewModel::handleEvent(const QString& event, const QJsonObject& payload)
{
    VB_ASSERT_MAIN_THREAD(return);
    const QString sessionId = d->resolvedHookSessionId(payload);
    // A held event is run again from the top later, so its session id is resolved afresh and it
    // can be held once more. The lambda keeps its own copies of the name and payload for that.
    if (d->m_holds->waitFor(sessionId, [this, event, payload] { handleEvent(event, payload); }))
        return;
    debugLog(QStringLiteral("handleEvent=") + event + QStringLiteral(" sid=") + payloadSessionText(payload));
    d->routeHookEvent(d->parseHookEvent(event, payload));
}

HookEvent IslandViewModelPrivate::parseHookEvent(const QString& event, const QJsonObject& payload) const
{
    // Passes the same Codex test as resolvedHookSessionId, so the parsed event and the hold check
    // in handleEvent judge compact ids by one rule.
    return HookEvent::parse(event, payload, [this](const QString& compact) { return isKnownCodexSession(compact); });
}

void IslandViewModelPrivate::routeHookEvent(const HookEvent& event)
{
    recordHookActivity(event);
    recordHookTerminal(event);
    // Claude's transcripts never name the window; its hooks do, and the model name may mislead.
    if (event.contextWindowSize)
        m_store->editPublished(event.sessionId, [&](ConversationInfo& c) { c.contextWindowSize = *event.contextWindowSize; });
    autoAllowQuestionHook(event);
    // Runs before the event's own request is raised further down; the other way round, an event
    // could dismiss the card it had just asked for. An escalated sandbox request is itself waiting
    // for an answer, so it dismisses nothing.
    if (HookEventNames::mayDismissPermission(event.name) && !event.isEscalatedSandboxRequest)
        m_permissions->dismissPermissionsForEvent(event.name, event.payload);
    dispatchEventFamily(event);
    // A tool start hands its own request over; every other request goes last.
    if (event.isPermissionRequest && event.kind != HookEvent::Kind::toolStart)
        m_permissions->handlePermissionRequest(event.name, event.payload);
}

void IslandViewModelPrivate::dispatchEventFamily(const HookEvent& event)
{
    // There is no default branch, so a compiler that warns about unhandled enumerators points here
    // when a kind is added.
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
    case HookEvent::Kind::subagent:
        m_lifecycle->refreshParentSubAgents(event.payload);
        break;
    // Nothing to do for the kind itself, but routeHookEvent has already recorded its activity and
    // terminal, and may still raise its permission request.
    case HookEvent::Kind::other:
        break;
    }
}

// A prompt submit is not activity yet: the activation decides whether the session woke up.
void IslandViewModelPrivate::recordHookActivity(const HookEvent& event)
{
    if (event.name == QLatin1String("UserPromptSubmit"))
        return;
    const QDateTime now = m_clock->now();
    QStringList ids;
    if (!event.sessionId.isEmpty())
        ids << event.sessionId;
    // A subagent's hook counts as activity of its parent as well, so a parent waiting on a
    // subagent does not look quiet.
    if (!event.parentSessionId.isEmpty())
        ids << event.parentSessionId;
    for (const QString& id : ids)
        m_store->update(id, [&](SessionNotes& notes) {
            // The time only moves forward: a note of 12:00:05 stays when the clock now reads
            // 12:00:03. An invalid time is treated like a missing one.
            if (!notes.hookActivityAt || !notes.hookActivityAt->isValid() || *notes.hookActivityAt < now)
                notes.hookActivityAt = now;
        });
}

void IslandViewModelPrivate::recordHookTerminal(const HookEvent& event)
{
    const auto& tty = event.terminalTty;
    const auto& pane = event.terminalPane;
    // Either one is enough: a pane without a tty still identifies the terminal, and so does a
    // usable tty without a pane.
    const bool usable = (tty && HookPayloads::isUsableTTY(*tty)) || (pane && !pane->isEmpty());
    if (!usable || event.sessionId.isEmpty())
        return;
    m_terminalBindings->record(event.sessionId, event.payload, event.agentType);
    debugLog(QStringLiteral("TERMINAL-META sid=") + event.sessionId + QStringLiteral(" tty=") +
             tty.value_or(QStringLiteral("nil")) + QStringLiteral(" pane=") + pane.value_or(QStringLiteral("nil")));
}

// The question tool asks in the terminal; its blocking permission hook is let through at once.
void IslandViewModelPrivate::autoAllowQuestionHook(const HookEvent& event)
{
    // Other tools' requests return here untouched and go on to the ordinary card path.
    if (!HookPayloads::isPermissionRequestEventName(event.name) ||
        event.toolName != QLatin1String("AskUserQuestion"))
        return;
    const QString& sessionId = event.sessionId;
    if (sessionId.isEmpty())
        return;
    const auto result =
        PermissionResponseFile::write(QStringLiteral("AskUserQuestion"), event.payload, QStringLiteral("allow"));
    // A failed write is logged but does not end the method, so the question can still get its card
    // below.
    if (!result.written)
        debugLog(QStringLiteral("PERM-AUTO-WRITE-FAIL sid=") + sessionId +
                 QStringLiteral(" tool=AskUserQuestion err=") + result.error);
    debugLog(QStringLiteral("QUESTION-HOOK-AUTO-ALLOW sid=") + sessionId + QStringLiteral(" wrote=") +
             (result.written ? QStringLiteral("true") : QStringLiteral("false")));
    // The request carries the question as well: a tool-start hook that was lost on a busy
    // machine still leaves the question its card.
    if (!m_store->isAskingQuestion(sessionId) && m_permissions->handleQuestionToolStart(sessionId, event.toolInput, event.payload))
        debugLog(QStringLiteral("QUESTION-CARD-FROM-REQUEST sid=") + sessionId);
}

// ---- Session identity ----------------------------------------------------------------------

QString IslandViewModelPrivate::resolvedHookSessionId(const QJsonObject& payload) const
{
    return HookEvent::resolveSessionId(payload, [this](const QString& compact) { return isKnownCodexSession(compact); });
}

// A Codex session already known by the compact form keeps that form.
bool IslandViewModelPrivate::isKnownCodexSession(const QString& compactId) const
{
    // Generic because it is applied to both conversations and permission cards, which share these
    // two fields.
    const auto isCodexWithId = [&](const auto& item) {
        return item.agentType == AgentType::codex && item.sessionId == compactId;
    };
    // A pending card is enough to make a session known, which covers one that has asked for
    // permission before it was listed.
    return std::any_of(m_store->published().begin(), m_store->published().end(), isCodexWithId) ||
           std::any_of(m_permissions->pendingPermissions().begin(), m_permissions->pendingPermissions().end(), isCodexWithId);
}

bool IslandViewModelPrivate::isCodexHookSession(const QString& sessionId, const QJsonObject& payload) const
{
    // Any one sign is enough. The first two come from the payload itself and work for a session
    // seen for the first time; the later two need something already recorded. The match ignores
    // case and accepts longer names, so "Codex-CLI" counts.
    if (HookPayloads::stringValue(payload, QStringLiteral("agent_type")).toLower().contains(QLatin1String("codex")))
        return true;
    // A transcript path from which a rollout session id can be read marks the session as Codex
    // even when the payload names no agent.
    if (HookPayloads::sessionIdFromRolloutPath(HookPayloads::stringValue(payload, QStringLiteral("transcript_path"))))
        return true;
    if (const auto conversation = hookConversation(sessionId); conversation && conversation->agentType == AgentType::codex)
        return true;
    // The last resort is a Codex card of this session, for when no conversation has been published
    // under its id.
    return std::any_of(m_permissions->pendingPermissions().begin(), m_permissions->pendingPermissions().end(), [&](const PermissionInfo& card) {
        return card.sessionId == sessionId && card.agentType == AgentType::codex;
    });
}

// Returns a copy, so a caller may keep it while the published list changes or hand it to a later
// backend task. A session that is not listed gives an empty result, which callers have to expect.
std::optional<ConversationInfo> IslandViewModelPrivate::hookConversation(const QString& sessionId) const
{
    for (const ConversationInfo& conversation : m_store->published())
        if (conversation.sessionId == sessionId)
            return conversation;
    return std::nullopt;
}

void IslandViewModelPrivate::playLifecycleSound(SoundPlayer::Event event, const QString& sessionId)
{
    if (!m_soundPlayer)
        return;
    // An empty or unlisted session still gets its sound, only without an agent type to choose by.
    const auto conversation = sessionId.isEmpty() ? std::nullopt : hookConversation(sessionId);
    m_soundPlayer->playSound(event, conversation ? std::optional(ConversationReader::AgentTypes::rawValue(
                                                                     conversation->agentType))
                                                 : std::nullopt);
}
