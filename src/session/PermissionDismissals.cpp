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
#include "session/SessionHelpers.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/TerminalBindings.h"
#include "session/TurnActivity.h"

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

struct PermissionDismissals::Private {
    /// The session's last card left on an answer: its record works again, written twice when approved.
    void returnSessionToWork(const QString& sessionId, const std::optional<QString>& decision);

    PermissionDismissals& q;
    std::shared_ptr<Clock> m_clock;
    SessionStore& m_store;
    PermissionRequests& m_requests;
    PendingPermissionCards& m_cards;
    PermissionResolutions& m_resolutions;
    PendingPermissionPublisher& m_publisher;
    PermissionDismissalTimers& m_timers;
    TurnActivity& m_activity;
    TerminalBindings& m_terminalBindings;
    PermissionBoardHost& m_host;
};

PermissionDismissals::PermissionDismissals(std::shared_ptr<Clock> clock, SessionStore& store,
                                           PermissionRequests& requests, PendingPermissionCards& cards,
                                           PermissionResolutions& resolutions, PendingPermissionPublisher& publisher,
                                           PermissionDismissalTimers& timers, TurnActivity& activity,
                                           TerminalBindings& terminalBindings, PermissionBoardHost& host,
                                           QObject* parent)
    : QObject(parent),
      d(new Private{*this, std::move(clock), store, requests, cards, resolutions, publisher, timers, activity,
                    terminalBindings, host})
{
    connect(&timers, &PermissionDismissalTimers::resyncDue, this,
            [this](const QString& sid) { d->m_host.syncListedSessionNow(sid); });
}

PermissionDismissals::~PermissionDismissals() = default;

void PermissionDismissals::dismiss(PermissionInfo permission, const std::optional<QString>& decision)
{
    const QString sid = permission.sessionId;
    const QString key = permission.dedupKey;
    Log::console(lcSession, "Permission", QStringLiteral("dismissPermission sid=%1 dedup=%2").arg(sid, key));
    const QDateTime now = d->m_clock->now();
    d->m_resolutions.record(sid, key, now);
    // A restore of the backend's rows, fetched before this answer, finds the request by its row's key.
    if (const QString rowKey = descriptionKey(permission.tool, permission.description); rowKey != key)
        d->m_resolutions.record(sid, rowKey, now);
    d->m_publisher.cancel({permission}, QStringLiteral("dismiss"));
    d->m_host.startMirrorTask([permission, now, answer = deliveredAnswer(decision)](SessionMirror& mirror) {
        mirror.markPermissionResolved(permission.sessionId, permission.dedupKey, now);
        mirror.pushPermissionResolvedDismiss(permission.sessionId, permission.tool, permission.description);
        mirror.retireAnsweredPermission(permission, answer, now);
    });
    d->m_cards.setRows(withoutPermissions(
        d->m_cards.rows(), [&](const PermissionInfo& card) { return isSamePermissionRequest(card, permission); }));
    if (decision && d->m_host.codexChecks() && permission.agentType == ConversationReader::AgentType::codex)
        if (const auto index = indexOfSessionByAnyId(d->m_store.published(), sid))
            d->m_host.codexChecks()->scheduleCodexPostDecisionRechecks(
                sid, d->m_store.published().at(*index).sessionFile, QStringLiteral("permission-dismiss-") + *decision);
    // The key lingers so that the tool's own hooks, arriving a moment later, still find it.
    d->m_timers.lingerDismissedKey(sid, key);
    if (containsPermissionForSession(d->m_cards.rows(), sid)) {
        d->m_resolutions.startOver(sid);  // the session still waits on its other requests
        return;
    }
    d->returnSessionToWork(sid, decision);
}

void PermissionDismissals::clearAllowedTranscriptPermission(const QString& sessionId)
{
    ConversationInfo allowed;
    if (!d->m_store.editPublished(sessionId,
                                  [&](ConversationInfo& c) { allowed = c = conversationWithoutPermission(c); }))
        return;
    d->m_resolutions.noteResolved(sessionId);
    d->m_cards.clearNotes(sessionId);
    d->m_terminalBindings.forgetScreen(sessionId);
    const QDateTime startedAt = allowed.lastUserMessageTime.value_or(d->m_clock->now());
    d->m_host.startMirrorTask(
        [allowed, startedAt](SessionMirror& mirror) { mirror.syncActiveSession(allowed, startedAt); });
}

void PermissionDismissals::Private::returnSessionToWork(const QString& sessionId, const std::optional<QString>& decision)
{
    const QSet<QString> keys = m_requests.keys(sessionId);
    emit q.waitEnded(sessionId);
    if (!keys.isEmpty())
        m_requests.replaceKeys(sessionId, keys);  // they leave on their timers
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
            m_activity.activate(sessionId, m_clock->now());
            m_activity.toolRunApproved(sessionId, m_clock->now());
            synced = true;
        }
    }
    m_store.setPublished(list);
    if (synced) {
        m_host.syncListedSessionNow(sessionId);
        // A second write a moment later outlasts a phone that read the row mid-change.
        m_timers.resyncSoon(sessionId);
    } else if (approved) {
        m_host.syncListedSessionNow(sessionId);
    }
    debugLog(QStringLiteral("PERM-DISMISS sid=") + sessionId + QStringLiteral(" decision=") +
             decision.value_or(QStringLiteral("unknown")));
}

void PermissionDismissals::settle(const QList<PermissionInfo>& settled, const QString& reason)
{
    if (!settled.isEmpty()) {
        d->m_cards.setRows(withoutPermissions(d->m_cards.rows(), [&](const PermissionInfo& card) {
            return std::any_of(settled.begin(), settled.end(), [&](const PermissionInfo& done) {
                return done.sessionId == card.sessionId && done.dedupKey == card.dedupKey;
            });
        }));
        const QDateTime now = d->m_clock->now();
        for (const PermissionInfo& card : settled)
            d->m_resolutions.record(card.sessionId, card.dedupKey, now);
        d->m_publisher.cancel(settled, reason);
        d->m_publisher.consume(settled, QStringLiteral("pending"));
    }
}

// A later hook ended the session's permission: its bookkeeping goes (the request keys a moment
// later, so that the tool's own end hook still finds its card gone rather than mismatched),
// the terminal is recorded afresh by the next hook, and a record shown as waiting is active again.
void PermissionDismissals::endSessionPermission(const QString& sessionId)
{
    const QSet<QString> keys = d->m_requests.keys(sessionId);
    emit waitEnded(sessionId);
    if (!keys.isEmpty())
        d->m_requests.replaceKeys(sessionId, keys);
    d->m_timers.lingerSessionKeys(sessionId);
    d->m_terminalBindings.release(sessionId);
    // The published list holds one record per session.
    const auto listed = d->m_host.hookConversation(sessionId);
    if (!listed || listed->state != SessionState::permission)
        return;
    d->m_store.editPublished(sessionId, [](ConversationInfo& active) {
        active = withMergeResets(active);
        active.state = SessionState::active;
    });
    d->m_activity.activate(sessionId, d->m_clock->now());
    d->m_host.syncListedSessionNow(sessionId);
}

// The approved command runs, so the card is settled as a hook would settle it; the session
// goes back to work once its last card is gone.
void PermissionDismissals::dismissStarted(const PermissionInfo& permission)
{
    settle({permission}, QStringLiteral("execution-started"));
    if (!containsPermissionForSession(d->m_cards.rows(), permission.sessionId))
        endSessionPermission(permission.sessionId);
}

