#include "session/IslandViewModel.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/SoftAssert.h"
#include "session/HookEventNames.h"
#include "session/HookPayloads.h"
#include "session/HookRequestKeys.h"
#include "session/PendingPermissions.h"
#include "session/PermissionOptions.h"
#include "session/SessionStore.h"
#include "shared/PermissionDedup.h"
#include "shared/SessionIds.h"

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;

namespace {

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
    const QString sessionId = resolvedHookSessionId(payload);
    if (waitForHeldSession(sessionId, [this, event, payload] { handleEvent(event, payload); }))
        return;
    debugLog(QStringLiteral("handleEvent=") + event + QStringLiteral(" sid=") + payloadSessionText(payload));
    recordHookActivity(event, sessionId, payload);
    recordHookTerminal(sessionId, payload);
    autoAllowQuestionHook(event, payload);
    const bool isPermissionRequest = HookPayloads::isPermissionRequestEvent(event, payload);
    if (HookEventNames::mayDismissPermission(event) && !HookPayloads::isEscalatedSandboxRequest(event, payload))
        dismissPermissionsForEvent(event, payload);
    dispatchEventFamily(event, payload, isPermissionRequest);
    // A tool start hands its own request over; every other request goes last.
    if (isPermissionRequest && !HookEventNames::preTool().contains(event))
        handlePermissionRequest(event, payload);
}

void IslandViewModel::dispatchEventFamily(const QString& event, const QJsonObject& payload, bool isPermissionRequest)
{
    if (event == QLatin1String("SessionStart"))
        handleSessionStart(payload);
    else if (HookEventNames::turnEnd().contains(event))
        handleTurnEnd(event, payload);
    else if (event == QLatin1String("Notification"))
        handleAttentionNotification(payload);
    else if (HookEventNames::promptSubmit().contains(event))
        handlePromptSubmit(payload);
    else if (HookEventNames::preTool().contains(event))
        handleToolStart(event, payload, isPermissionRequest);
    else if (HookEventNames::postTool().contains(event))
        handleToolEnd(payload);
    else if (event == QLatin1String("PostToolUseFailure"))
        handleToolFailureExitCode(payload);
    else if (event == QLatin1String("PreCompact") || event == QLatin1String("PreCompress"))
        handleCompactionEvent(event, payload);
    else if (event == QLatin1String("SubagentStart") || event == QLatin1String("SubagentStop"))
        refreshParentSubAgents(payload);
}

// A prompt submit is not activity yet: the activation decides whether the session woke up.
void IslandViewModel::recordHookActivity(const QString& event, const QString& sessionId, const QJsonObject& payload)
{
    if (event == QLatin1String("UserPromptSubmit"))
        return;
    const QDateTime now = m_clock->now();
    QStringList ids;
    if (!sessionId.isEmpty())
        ids << sessionId;
    const QString parent = HookPayloads::stringValue(payload, QStringLiteral("parent_session_id"));
    if (!parent.isEmpty())
        ids << HookPayloads::normalizedHookSessionId(parent, payload);
    for (const QString& id : ids)
        m_store->update(id, [&](SessionNotes& notes) {
            if (!notes.hookActivityAt || !notes.hookActivityAt->isValid() || *notes.hookActivityAt < now)
                notes.hookActivityAt = now;
        });
}

void IslandViewModel::recordHookTerminal(const QString& sessionId, const QJsonObject& payload)
{
    const QJsonValue ttyValue = payload.value(QLatin1String("terminal_tty"));
    const QJsonValue paneValue = payload.value(QLatin1String("superset_pane_id"));
    const std::optional<QString> tty =
        ttyValue.isString() ? std::optional(ttyValue.toString().trimmed()) : std::nullopt;
    const std::optional<QString> pane =
        paneValue.isString() ? std::optional(paneValue.toString().trimmed()) : std::nullopt;
    const bool usable = (tty && HookPayloads::isUsableTTY(*tty)) || (pane && !pane->isEmpty());
    if (!usable || sessionId.isEmpty())
        return;
    recordTerminalSession(sessionId, payload, HookPayloads::agentTypeFromHookPayload(payload));
    debugLog(QStringLiteral("TERMINAL-META sid=") + sessionId + QStringLiteral(" tty=") +
             tty.value_or(QStringLiteral("nil")) + QStringLiteral(" pane=") + pane.value_or(QStringLiteral("nil")));
}

// The question tool asks in the terminal; its blocking permission hook is let through at once.
void IslandViewModel::autoAllowQuestionHook(const QString& event, const QJsonObject& payload)
{
    if (!HookPayloads::isPermissionRequestEventName(event) || !HookPayloads::isAskUserQuestionPayload(payload))
        return;
    const QString sessionId = resolvedHookSessionId(payload);
    if (sessionId.isEmpty())
        return;
    const auto result = PermissionResponseFile::write(QStringLiteral("AskUserQuestion"), payload, QStringLiteral("allow"));
    if (!result.written)
        debugLog(QStringLiteral("PERM-AUTO-WRITE-FAIL sid=") + sessionId +
                 QStringLiteral(" tool=AskUserQuestion err=") + result.error);
    debugLog(QStringLiteral("QUESTION-HOOK-AUTO-ALLOW sid=") + sessionId + QStringLiteral(" wrote=") +
             (result.written ? QStringLiteral("true") : QStringLiteral("false")));
    // The request carries the question as well: a tool-start hook that was lost on a busy
    // machine still leaves the question its card.
    if (!m_store->isAskingQuestion(sessionId) &&
        handleQuestionToolStart(sessionId, HookPayloads::hookToolInput(payload), payload))
        debugLog(QStringLiteral("QUESTION-CARD-FROM-REQUEST sid=") + sessionId);
}

// ---- Session identity ----------------------------------------------------------------------

QString IslandViewModel::resolvedHookSessionId(const QJsonObject& payload) const
{
    const QString raw = HookPayloads::stringValue(payload, QStringLiteral("session_id"));
    if (raw.isEmpty())
        return {};
    if (const auto rollout =
            HookPayloads::sessionIdFromRolloutPath(HookPayloads::stringValue(payload, QStringLiteral("transcript_path"))))
        return *rollout;
    if (HookPayloads::isCodexHookPayload(payload))
        return raw.contains(u'-') ? raw : SessionIds::compactSessionId(raw);
    const QString candidate = HookPayloads::shortenedSessionPrefix(raw);
    const QString compact = SessionIds::compactSessionId(raw);
    if (compact == candidate)
        return candidate;
    // A Codex session already known by the compact form keeps that form.
    const auto isCodexWithId = [&](const auto& item) {
        return item.agentType == AgentType::codex && item.sessionId == compact;
    };
    if (std::any_of(conversations().begin(), conversations().end(), isCodexWithId) ||
        std::any_of(pendingPermissions().begin(), pendingPermissions().end(), isCodexWithId))
        return compact;
    return candidate;
}

bool IslandViewModel::isCodexHookSession(const QString& sessionId, const QJsonObject& payload) const
{
    if (HookPayloads::stringValue(payload, QStringLiteral("agent_type")).toLower().contains(QLatin1String("codex")))
        return true;
    if (HookPayloads::sessionIdFromRolloutPath(HookPayloads::stringValue(payload, QStringLiteral("transcript_path"))))
        return true;
    if (const auto conversation = hookConversation(sessionId); conversation && conversation->agentType == AgentType::codex)
        return true;
    return std::any_of(pendingPermissions().begin(), pendingPermissions().end(), [&](const PermissionInfo& card) {
        return card.sessionId == sessionId && card.agentType == AgentType::codex;
    });
}

std::optional<QString> IslandViewModel::matchingPendingPermission(const QString& sessionId, const QString& event,
                                                                  const QJsonObject& payload) const
{
    const QSet<QString> recorded = m_store->notes(sessionId).permissionRequestKeys;
    for (const QString& key : HookRequestKeys::permissionKeyCandidates(event, payload))
        if (recorded.contains(key))
            return key;
    const HookRequestKeys::ToolAndDescription asked = HookRequestKeys::permissionToolAndDescription(event, payload);
    const QList<PermissionInfo> cards = filterPermissionsBySession(pendingPermissions(), sessionId);
    for (const PermissionInfo& card : cards)
        if (card.tool == asked.tool && card.description == asked.description)
            return card.dedupKey;
    const auto sameTool = [&](const PermissionInfo& card) { return card.tool == asked.tool; };
    if (std::count_if(cards.begin(), cards.end(), sameTool) == 1)
        return std::find_if(cards.begin(), cards.end(), sameTool)->dedupKey;
    return std::nullopt;
}

std::optional<ConversationInfo> IslandViewModel::hookConversation(const QString& sessionId) const
{
    for (const ConversationInfo& conversation : conversations())
        if (conversation.sessionId == sessionId)
            return conversation;
    return std::nullopt;
}

bool IslandViewModel::hasPendingPermission(const QString& sessionId) const
{
    return !sessionId.isEmpty() &&
           (m_store->notes(sessionId).permissionShown || containsPermissionForSession(pendingPermissions(), sessionId));
}

void IslandViewModel::playLifecycleSound(SoundPlayer::Event event, const QString& sessionId)
{
    if (!m_soundPlayer)
        return;
    const auto conversation = sessionId.isEmpty() ? std::nullopt : hookConversation(sessionId);
    m_soundPlayer->playSound(event, conversation ? std::optional(ConversationReader::AgentTypes::rawValue(
                                                                     conversation->agentType))
                                                 : std::nullopt);
}
