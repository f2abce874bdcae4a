#include "session/PermissionBoard.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "session/PermissionDismissalTimers.h"
#include "session/HookEventNames.h"
#include "session/HookPayloads.h"
#include "session/PendingPermissions.h"
#include "session/SessionInternal.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/TerminalBindings.h"

using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;

namespace {

using SessionInternal::boolText;

constexpr qint64 kPostToolDebounceMillis = 300;
constexpr qint64 kDebounceMillis = 3000;
constexpr qint64 kCodexProgressMillis = 1000;

}  // namespace

// Agents rarely say that a permission was answered in their own terminal; the session going
// on (a tool runs, the turn ends, a new prompt) is the sign, and settles exactly the cards
// the event speaks of.
void PermissionBoard::dismissPermissionsForEvent(const QString& event, const QJsonObject& payload)
{
    const QString sid = m_host.resolvedHookSessionId(payload);
    const bool hasPermission = hasPendingPermission(sid);
    const bool isCodex = hasPermission && m_host.isCodexHookSession(sid, payload);
    const auto setTime = m_store.notes(sid).card.setAt;
    const bool codexProgress = isCodex && (HookEventNames::postTool().contains(event) ||
                                           (HookEventNames::preTool().contains(event) && setTime.has_value() &&
                                            setTime->msecsTo(m_clock->now()) >= kCodexProgressMillis));
    const QString sidEvent = QStringLiteral(" sid=") + sid + QStringLiteral(" event=") + event;

    if (isPermissionToolMismatch(codexProgress, event, sid, payload)) {
        debugLog(QStringLiteral("PERM-DISMISS-TOOL-MISMATCH") + sidEvent);
        return;
    }
    if (hasPermission && !isCodex && event == QLatin1String("PreToolUseDecision")) {
        debugLog(QStringLiteral("PERM-SKIP-CLAUDE-PRETOOLDECISION sid=") + sid);
        return;
    }
    if (isCodex && !codexProgress && HookEventNames::preTool().contains(event)) {
        debugLog(QStringLiteral("PERM-SKIP-CODEX-PRETOOL") + sidEvent);
        return;
    }
    if (!hasPermission)
        return;
    if (isPermissionDismissDebounced(codexProgress, event, sid)) {
        debugLog(QStringLiteral("PERM-DISMISS-DEBOUNCE") + sidEvent);
        return;
    }

    const bool isToolEvent = HookEventNames::isToolEvent(event);
    const std::optional<QString> matchedKey = isToolEvent && !HookPayloads::toolNameFromPayload(payload).isEmpty()
                                                  ? matchingPendingPermission(sid, event, payload)
                                                  : std::nullopt;
    const QList<PermissionInfo> sessionCards = filterPermissionsBySession(pendingPermissions(), sid);
    const bool partial = !isCodex && !isToolEvent && sessionCards.size() > 1;
    QList<PermissionInfo> settled;
    if (matchedKey) {
        std::copy_if(sessionCards.begin(), sessionCards.end(), std::back_inserter(settled),
                     [&](const PermissionInfo& card) { return card.dedupKey == *matchedKey; });
    } else if (!partial && !(isCodex && isToolEvent)) {
        settled = sessionCards;
    }
    debugLog(QStringLiteral("PERM-AUTODISMISS") + sidEvent + QStringLiteral(" granular=") +
             boolText(matchedKey.has_value()) + QStringLiteral(" codexProgress=") + boolText(codexProgress));
    settlePermissions(settled, event);
    if (matchedKey) {
        m_dismissalTimers->lingerSettledKey(sid, *matchedKey);
    }
    if (!containsPermissionForSession(pendingPermissions(), sid))
        endSessionPermission(sid);
    else
        debugLog(QStringLiteral("PERM-AUTODISMISS-PARTIAL sid=") + sid + QStringLiteral(" remaining=") +
                 QString::number(filterPermissionsBySession(pendingPermissions(), sid).size()));
}

bool PermissionBoard::isPermissionToolMismatch(bool codexProgress, const QString& event, const QString& sessionId,
                                               const QJsonObject& payload) const
{
    if (codexProgress || !HookEventNames::isToolEvent(event) ||
        m_store.notes(sessionId).requests.permissionRequestKeys.isEmpty())
        return false;
    if (!HookPayloads::toolNameFromPayload(payload).isEmpty())
        return !matchingPendingPermission(sessionId, event, payload).has_value();
    return filterPermissionsBySession(pendingPermissions(), sessionId).size() != 1;
}

bool PermissionBoard::isPermissionDismissDebounced(bool codexProgress, const QString& event,
                                                   const QString& sessionId) const
{
    if (codexProgress || HookEventNames::promptSubmit().contains(event) || event == QLatin1String("SessionEnd") ||
        HookEventNames::preTool().contains(event))
        return false;
    const auto setTime = m_store.notes(sessionId).card.setAt;
    if (!setTime)
        return false;
    // A turn end right after the request settles it, unless a tool started since: that tool
    // may be the one still waiting for its answer.
    if (HookEventNames::turnEnd().contains(event)) {
        const auto toolStart = m_store.notes(sessionId).toolStartedAt;
        if (!toolStart || *toolStart < *setTime)
            return false;
    }
    const qint64 window = HookEventNames::postTool().contains(event) ? kPostToolDebounceMillis : kDebounceMillis;
    return setTime->msecsTo(m_clock->now()) < window;
}

void PermissionBoard::settlePermissions(const QList<PermissionInfo>& settled, const QString& reason)
{
    if (!settled.isEmpty()) {
        setPendingPermissions(withoutPermissions(pendingPermissions(), [&](const PermissionInfo& card) {
            return std::any_of(settled.begin(), settled.end(), [&](const PermissionInfo& done) {
                return done.sessionId == card.sessionId && done.dedupKey == card.dedupKey;
            });
        }));
        const QDateTime now = m_clock->now();
        for (const PermissionInfo& card : settled)
            recordResolvedPermission(card.sessionId, card.dedupKey, now);
        cancelDeferredPermissionSyncs(settled, reason);
        consumePendingPermission(settled, QStringLiteral("pending"));
    }
}

// A later hook ended the session's permission: its bookkeeping goes (the request keys a moment
// later, so that the tool's own end hook still finds its card gone rather than mismatched),
// the terminal is recorded afresh by the next hook, and a record shown as waiting is active again.
void PermissionBoard::endSessionPermission(const QString& sessionId)
{
    const QSet<QString> keys = m_store.notes(sessionId).requests.permissionRequestKeys;
    clearSessionPermissionState(sessionId);
    if (!keys.isEmpty())
        m_store.set(sessionId, &PermissionRequestNotes::permissionRequestKeys, keys);
    m_dismissalTimers->lingerSessionKeys(sessionId);
    m_terminalBindings.release(sessionId);
    // The published list holds one record per session.
    const auto listed = m_host.hookConversation(sessionId);
    if (!listed || listed->state != SessionState::permission)
        return;
    m_store.editPublished(sessionId, [](ConversationInfo& active) {
        active.state = SessionState::active;
        active.runningSubagentCount = 0;
        active.codexParentSessionId.reset();
        active.permissionTool.reset();
        active.permissionDescription.reset();
        active.permissionRequestId.reset();
        active.completedAt.reset();
        active.isProgrammaticallySpawned = false;
    });
    m_store.set(sessionId, &SessionNotes::activatedAt, m_clock->now());
    if (const auto active = m_host.hookConversation(sessionId))
        m_host.startMirrorTask([active = *active](SessionMirror& mirror) { mirror.syncSessionImmediately(active); });
}

// The approved command runs, so the card is settled as a hook would settle it; the session
// goes back to work once its last card is gone.
void PermissionBoard::dismissStartedPermission(const PermissionInfo& permission)
{
    settlePermissions({permission}, QStringLiteral("execution-started"));
    if (!containsPermissionForSession(pendingPermissions(), permission.sessionId))
        endSessionPermission(permission.sessionId);
}
