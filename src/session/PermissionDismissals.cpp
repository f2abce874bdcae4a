#include "session/PermissionDismissals.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/Log.h"
#include "session/ConversationRecords.h"
#include "session/HookRequestKeys.h"
#include "session/PendingPermissionCards.h"
#include "session/PendingPermissionPublisher.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoardHost.h"
#include "session/PermissionDismissalTimers.h"
#include "session/PermissionRequests.h"
#include "session/PermissionResolutions.h"
#include "session/ScreenText.h"
#include "session/SessionHelpers.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/TerminalBindings.h"
#include "session/TranscriptNames.h"
#include "session/TurnActivity.h"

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

struct PermissionDismissals::Private {
    /// The session's last card left on an answer: its record works again, written twice when approved.
    void returnSessionToWork(const QString& sessionId, const std::optional<QString>& decision);

    PermissionDismissals& q;
    PermissionBoardParts m_parts;
    PermissionDismissalTimers& m_timers;
    TurnActivity& m_activity;
    TerminalBindings& m_terminalBindings;
};

PermissionDismissals::PermissionDismissals(PermissionBoardParts parts, PermissionDismissalTimers& timers,
                                           TurnActivity& activity, TerminalBindings& terminalBindings, QObject* parent)
    : QObject(parent),
      d(new Private{*this, std::move(parts), timers, activity, terminalBindings})
{
    connect(&timers, &PermissionDismissalTimers::resyncDue, this,
            [this](const QString& sid) { d->m_parts.host.syncListedSessionNow(sid); });
}

PermissionDismissals::~PermissionDismissals() = default;

void PermissionDismissals::dismiss(PermissionInfo permission, const std::optional<QString>& decision)
{
    const QString sid = permission.sessionId;
    const QString key = permission.dedupKey;
    Log::console(lcSession, "Permission", QStringLiteral("dismissPermission sid=%1 dedup=%2").arg(sid, key));
    const QDateTime now = d->m_parts.clock->now();
    d->m_parts.resolutions.record(sid, key, now);
    // A restore of the backend's rows, fetched before this answer, finds the request by its row's key.
    if (const QString rowKey = descriptionKey(permission.tool, permission.description); rowKey != key)
        d->m_parts.resolutions.record(sid, rowKey, now);
    // A Codex shell prompt stays on its screen a moment after the answer, under a text the card may
    // not share: its command keeps the screen from raising it again.
    if (permission.agentType == ConversationReader::AgentType::codex && permission.tool == QLatin1String("Bash"))
        d->m_parts.resolutions.recordCodexBashCommand(sid, normalizedPermissionCommand(permission.description), now);
    d->m_parts.publisher.cancel({permission}, QStringLiteral("dismiss"));
    d->m_parts.host.startMirrorTask([permission, now, answer = deliveredAnswer(decision)](SessionMirror& mirror) {
        mirror.markPermissionResolved(permission.sessionId, permission.dedupKey, now);
        mirror.pushPermissionResolvedDismiss(permission.sessionId, permission.tool, permission.description);
        mirror.retireAnsweredPermission(permission, answer, now);
    });
    d->m_parts.cards.setRows(withoutPermissions(d->m_parts.cards.rows(), [&](const PermissionInfo& card) {
        return isSamePermissionRequest(card, permission);
    }));
    if (decision && d->m_parts.codexChecks.get() && permission.agentType == ConversationReader::AgentType::codex)
        if (const auto index = indexOfSessionByAnyId(d->m_parts.store.published(), sid))
            d->m_parts.codexChecks.get()->scheduleCodexPostDecisionRechecks(
                sid, d->m_parts.store.published().at(*index).sessionFile,
                QStringLiteral("permission-dismiss-") + *decision);
    // The key lingers so that the tool's own hooks, arriving a moment later, still find it.
    d->m_timers.lingerDismissedKey(sid, key);
    if (containsPermissionForSession(d->m_parts.cards.rows(), sid)) {
        d->m_parts.resolutions.startOver(sid);  // the session still waits on its other requests
        return;
    }
    d->returnSessionToWork(sid, decision);
}

void PermissionDismissals::clearAllowedTranscriptPermission(const QString& sessionId)
{
    ConversationInfo allowed;
    if (!d->m_parts.store.editPublished(sessionId,
                                        [&](ConversationInfo& c) { allowed = c = conversationWithoutPermission(c); }))
        return;
    d->m_parts.resolutions.noteResolved(sessionId);
    d->m_parts.cards.clearNotes(sessionId);
    d->m_terminalBindings.forgetScreen(sessionId);
    const QDateTime startedAt = allowed.lastUserMessageTime.value_or(d->m_parts.clock->now());
    d->m_parts.host.startMirrorTask(
        [allowed, startedAt](SessionMirror& mirror) { mirror.syncActiveSession(allowed, startedAt); });
}

void PermissionDismissals::Private::returnSessionToWork(const QString& sessionId, const std::optional<QString>& decision)
{
    const QSet<QString> keys = m_parts.requests.keys(sessionId);
    emit q.waitEnded(sessionId);
    if (!keys.isEmpty())
        m_parts.requests.replaceKeys(sessionId, keys);  // they leave on their timers
    m_terminalBindings.forgetScreen(sessionId);

    const bool approved = !isDenial(decision);
    bool synced = false;
    QList<ConversationInfo> list = m_parts.store.published();
    for (ConversationInfo& conversation : list) {
        if (conversation.sessionId != sessionId || conversation.state != SessionState::permission)
            continue;
        conversation = withMergeResets(conversation);
        conversation.state = SessionState::active;
        if (approved) {
            m_activity.activate(sessionId, m_parts.clock->now());
            m_activity.toolRunApproved(sessionId, m_parts.clock->now());
            synced = true;
        }
    }
    m_parts.store.setPublished(list);
    if (synced) {
        m_parts.host.syncListedSessionNow(sessionId);
        // A second write a moment later outlasts a phone that read the row mid-change.
        m_timers.resyncSoon(sessionId);
    } else if (approved) {
        m_parts.host.syncListedSessionNow(sessionId);
    }
    debugLog(QStringLiteral("PERM-DISMISS sid=") + sessionId + QStringLiteral(" decision=") +
             decision.value_or(QStringLiteral("unknown")));
}

void PermissionDismissals::settle(const QList<PermissionInfo>& settled, const QString& reason)
{
    if (!settled.isEmpty()) {
        d->m_parts.cards.setRows(withoutPermissions(d->m_parts.cards.rows(), [&](const PermissionInfo& card) {
            return std::any_of(settled.begin(), settled.end(), [&](const PermissionInfo& done) {
                return done.sessionId == card.sessionId && done.dedupKey == card.dedupKey;
            });
        }));
        const QDateTime now = d->m_parts.clock->now();
        for (const PermissionInfo& card : settled)
            d->m_parts.resolutions.record(card.sessionId, card.dedupKey, now);
        d->m_parts.publisher.cancel(settled, reason);
        d->m_parts.publisher.consume(settled, QStringLiteral("pending"));
    }
}

// A later hook ended the session's permission: its bookkeeping goes (the request keys a moment
// later, so that the tool's own end hook still finds its card gone rather than mismatched),
// the terminal is recorded afresh by the next hook, and a record shown as waiting is active again.
void PermissionDismissals::endSessionPermission(const QString& sessionId)
{
    const QSet<QString> keys = d->m_parts.requests.keys(sessionId);
    emit waitEnded(sessionId);
    if (!keys.isEmpty())
        d->m_parts.requests.replaceKeys(sessionId, keys);
    d->m_timers.lingerSessionKeys(sessionId);
    d->m_terminalBindings.release(sessionId);
    // The published list holds one record per session.
    const auto listed = d->m_parts.host.hookConversation(sessionId);
    if (!listed || listed->state != SessionState::permission)
        return;
    d->m_parts.store.editPublished(sessionId, [](ConversationInfo& active) {
        active = withMergeResets(active);
        active.state = SessionState::active;
    });
    d->m_activity.activate(sessionId, d->m_parts.clock->now());
    d->m_parts.host.syncListedSessionNow(sessionId);
}

// The approved command runs, so the card is settled as a hook would settle it; the session
// goes back to work once its last card is gone.
void PermissionDismissals::dismissStarted(const PermissionInfo& permission)
{
    settle({permission}, QStringLiteral("execution-started"));
    if (!containsPermissionForSession(d->m_parts.cards.rows(), permission.sessionId))
        endSessionPermission(permission.sessionId);
}

