// The one way a pending card leaves after its request is over: answered on the island or the
// phone, or seen running. It records the resolution, retires the backend row and, with the
// session's last card, puts the session back to work.

#include "session/PermissionBoard.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/Log.h"
#include "session/ConversationRecords.h"
#include "session/PendingPermissionCards.h"
#include "session/PendingPermissions.h"
#include "session/PermissionResolutions.h"
#include "session/TerminalBindings.h"
#include "session/PermissionDismissalTimers.h"
#include "session/SessionStore.h"
#include "session/SessionServices.h"

using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;

namespace {

bool isDenial(const std::optional<QString>& decision)
{
    if (!decision)
        return false;
    const QString lowered = decision->toLower();
    return lowered == QLatin1String("deny") || lowered == QLatin1String("denied") || lowered == QLatin1String("cancel");
}

/// The answer the agent was given, as the backend row records it; none for a request that
/// went unanswered (cancelled, or seen running).
std::optional<QString> deliveredAnswer(const std::optional<QString>& decision)
{
    const QString lowered = decision.value_or(QString()).toLower();
    if (lowered == QLatin1String("allow"))
        return QStringLiteral("allow");
    if (lowered == QLatin1String("deny") || lowered == QLatin1String("denied"))
        return QStringLiteral("deny");
    return std::nullopt;
}

}  // namespace

void PermissionBoard::dismissPermission(PermissionInfo permission, const std::optional<QString>& decision)
{
    const QString sid = permission.sessionId;
    const QString key = permission.dedupKey;
    Log::console(lcSession, "Permission", QStringLiteral("dismissPermission sid=%1 dedup=%2").arg(sid, key));
    const QDateTime now = m_clock->now();
    recordResolvedPermission(sid, key, now);
    // A restore of the backend's rows, fetched before this answer, finds the request by its row's key.
    if (const QString rowKey = descriptionKey(permission.tool, permission.description); rowKey != key)
        recordResolvedPermission(sid, rowKey, now);
    cancelDeferredPermissionSyncs({permission}, QStringLiteral("dismiss"));
    m_host.startMirrorTask([permission, now, answer = deliveredAnswer(decision)](SessionMirror& mirror) {
        mirror.markPermissionResolved(permission.sessionId, permission.dedupKey, now);
        mirror.pushPermissionResolvedDismiss(permission.sessionId, permission.tool, permission.description);
        mirror.retireAnsweredPermission(permission, answer, now);
    });
    setPendingPermissions(withoutPermissions(
        pendingPermissions(), [&](const PermissionInfo& card) { return isSamePermissionRequest(card, permission); }));
    if (decision && m_host.codexChecks() && permission.agentType == ConversationReader::AgentType::codex)
        if (const auto index = indexOfSessionByAnyId(m_store.published(), sid))
            m_host.codexChecks()->scheduleCodexPostDecisionRechecks(sid, m_store.published().at(*index).sessionFile,
                                                                    QStringLiteral("permission-dismiss-") + *decision);
    // The key lingers so that the tool's own hooks, arriving a moment later, still find it.
    m_dismissalTimers->lingerDismissedKey(sid, key);
    if (containsPermissionForSession(pendingPermissions(), sid)) {
        m_resolutions->startOver(sid);  // the session still waits on its other requests
        return;
    }
    returnSessionToWork(sid, decision);
}

void PermissionBoard::clearAllowedTranscriptPermission(const QString& sessionId)
{
    ConversationInfo allowed;
    if (!m_store.editPublished(sessionId, [&](ConversationInfo& c) { allowed = c = conversationWithoutPermission(c); }))
        return;
    m_resolutions->noteResolved(sessionId);
    m_cards->clearNotes(sessionId);
    m_terminalBindings.forgetScreen(sessionId);
    const QDateTime startedAt = allowed.lastUserMessageTime.value_or(m_clock->now());
    m_host.startMirrorTask(
        [allowed, startedAt](SessionMirror& mirror) { mirror.syncActiveSession(allowed, startedAt); });
}

void PermissionBoard::returnSessionToWork(const QString& sessionId, const std::optional<QString>& decision)
{
    const QSet<QString> keys = m_store.notes(sessionId).requests.permissionRequestKeys;
    clearSessionPermissionState(sessionId);
    if (!keys.isEmpty())
        m_store.set(sessionId, &PermissionRequestNotes::permissionRequestKeys, keys);  // they leave with their own timers
    m_terminalBindings.forgetScreen(sessionId);

    const bool approved = !isDenial(decision);
    bool synced = false;
    QList<ConversationInfo> list = m_store.published();
    for (ConversationInfo& conversation : list) {
        if (conversation.sessionId != sessionId || conversation.state != SessionState::permission)
            continue;
        conversation = withMergeResets(conversation);
        conversation.state = SessionState::active;
        if (approved) {
            m_store.set(sessionId, &SessionNotes::activatedAt, m_clock->now());
            m_store.set(sessionId, &SessionNotes::approvedToolRunAt, m_clock->now());
            synced = true;
        }
    }
    m_store.setPublished(list);
    if (synced) {
        syncDismissedSession(sessionId);
        // A second write a moment later outlasts a phone that read the row mid-change.
        m_dismissalTimers->resyncSoon(sessionId);
    } else if (approved) {
        syncDismissedSession(sessionId);
    }
    debugLog(QStringLiteral("PERM-DISMISS sid=") + sessionId + QStringLiteral(" decision=") +
             decision.value_or(QStringLiteral("unknown")));
}

void PermissionBoard::syncDismissedSession(const QString& sessionId)
{
    if (const auto index = firstIndexOfSession(m_store.published(), sessionId))
        m_host.startMirrorTask([conversation = m_store.published().at(*index)](SessionMirror& mirror) {
            mirror.syncSessionImmediately(conversation);
        });
}
