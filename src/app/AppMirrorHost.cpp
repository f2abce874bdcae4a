/*
 * Carries the backend mirror's questions and reports over to the parts of the app that can handle
 * them. Calls about sessions first pass through `liveSession()`, which tests the store's QPointer
 * before any of the plain references in `m_session` is used. The terminal lookups skip that test
 * and use just the shared lookup object, because they may run off the main thread. A dispatched
 * prompt takes the longest path: a payload marks the session active, a callback looks up its
 * conversation, and a coroutine then sends the live status and, a second later, the turns.
 */
#include "app/AppMirrorHost.h"

#include "agents/AgentBinaryLocator.h"
#include "app/AppController.h"
#include "app/ControllerScreenScan.h"
#include "app/SessionTerminalQueries.h"
#include "backend/BackendMirror.h"
#include "platform/Log.h"
#include "platform/Pasteboard.h"
#include "platform/SoftAssert.h"
#include "platform/UserNotifications.h"
#include "services/SleepManager.h"
#include "session/PermissionDecider.h"
#include "session/PromptActivation.h"
#include "session/RefreshCoordinator.h"
#include "session/SessionLifecycle.h"
#include "session/SessionQueries.h"
#include "session/SessionStore.h"
#include "session/TurnEnds.h"

#include <QCoroTimer>
#include <QJsonObject>

namespace {

using namespace std::chrono_literals;

RemoteDecisionOutcome outcomeOf(PermissionDecider::RemoteResult result)
{
    // With no default branch, a compiler that checks enum switches can point out a newly added
    // result. A value that matches no case still leaves the switch and is reported as failed.
    switch (result) {
    case PermissionDecider::RemoteResult::delivered:
        return RemoteDecisionOutcome::delivered;
    case PermissionDecider::RemoteResult::notPending:
        return RemoteDecisionOutcome::notPending;
    case PermissionDecider::RemoteResult::failed:
        break;
    }
    return RemoteDecisionOutcome::failed;
}

// Builds the part that the prompt reports have in common. An absent folder and an empty one are
// treated alike: the `cwd` key is left out instead of being sent empty.
QJsonObject hookLikePayload(const QString& sessionId, const std::optional<QString>& folder)
{
    QJsonObject payload{{QStringLiteral("session_id"), sessionId}};
    if (folder && !folder->isEmpty())
        payload.insert(QStringLiteral("cwd"), *folder);
    return payload;
}

std::optional<ConversationReader::ConversationInfo> conversationOf(const SessionStore& store, const QString& sessionId)
{
    // A published conversation may carry just the first eight characters of an id, so both forms
    // are compared: `0a1b2c3d-4e5f` also finds an entry listed as `0a1b2c3d`. The first match in
    // published order wins.
    const QString shortId = sessionId.left(8);
    for (const auto& conversation : store.published())
        if (conversation.sessionId == sessionId || conversation.sessionId == shortId)
            return conversation;
    return std::nullopt;
}

/// The session works now; its turns are read again a second later, once the agent has written them.
QCoro::Task<> followUpDispatchedPrompt(QPointer<BackendMirror> uploader, QString sessionId,
                                       std::optional<ConversationReader::ConversationInfo> conversation)
{
    // The parameters are held by value because the coroutine outlives the call that started it.
    // The mirror is a QPointer for the same reason and is tested again after each wait.
    if (!uploader)
        co_return;
    BackendMirror::LiveStatusUpdate active{.sessionId = sessionId,
                                              .state = QStringLiteral("active"),
                                              .startedAt = QDateTime::currentDateTimeUtc()};
    (void)uploader->enqueueLiveStatus(std::move(active));
    // Without a published conversation there is nothing to read turns from, so the follow-up ends
    // with the live status alone.
    if (!conversation)
        co_return;
    QTimer delay;
    delay.setSingleShot(true);
    delay.start(1s);
    co_await delay;
    // The event loop ran during the wait, so the mirror may have been destroyed since the first
    // test.
    if (!uploader)
        co_return;
    QList<ConversationReader::ConversationInfo> only{*conversation};
    co_await uploader->syncConversationTurns(std::move(only), true, 0, true);
}

}  // namespace

AppMirrorHost::AppMirrorHost(const Parts& parts)
    : m_controller(&parts.controller),
      m_screenScan(parts.screenScan),
      m_mirror(&parts.mirror),
      m_session(parts.session),
      m_sessionAlive(&parts.session.queries.store),
      m_decider(&parts.decider),
      m_sleep(parts.sleep),
      m_terminals(parts.terminals)
{
    // The terminal lookups dereference this pointer without a test of their own, so callers must
    // pass one that is set.
    VB_ASSERT(m_terminals, return);
}

AppMirrorHost::~AppMirrorHost() = default;

// ── Questions about the session model, asked on the main thread ──────────────────────────────

const AppMirrorHost::SessionOwners* AppMirrorHost::liveSession() const
{
    // The result points into this host, and its references hold just while the store lives. Fetch
    // it anew in each call and don't keep it for a later callback.
    return m_sessionAlive ? &m_session : nullptr;
}

bool AppMirrorHost::hasPendingPermissionPrompt(const QString& sessionId, const QString& tool,
                                               const std::optional<QString>& description)
{
    const SessionOwners* session = liveSession();
    // This question falls back to the base class's answer once the model is gone, where the two
    // below simply answer false.
    if (!session)
        return MirrorHost::hasPendingPermissionPrompt(sessionId, tool, description);
    return SessionQueries::hasPendingPermissionPrompt(session->queries, sessionId, tool, description);
}

bool AppMirrorHost::isSessionQuestionPending(const QString& sessionId)
{
    const SessionOwners* session = liveSession();
    // The short circuit matters: with the model gone, `session` is null and the queries behind it
    // must not be touched.
    return session && SessionQueries::isSessionQuestionPending(session->queries, sessionId);
}

bool AppMirrorHost::holdsSessionInRowState(const QString& sessionId, const QString& rowState)
{
    const SessionOwners* session = liveSession();
    return session && SessionQueries::holdsSessionInRowState(session->queries, sessionId, rowState);
}

std::optional<QVariantMap> AppMirrorHost::pendingQuestionTuiState(const QString& sessionId)
{
    const SessionOwners* session = liveSession();
    if (!session)
        return std::nullopt;
    return SessionQueries::resolvePendingQuestionTuiState(session->queries, sessionId);
}

bool AppMirrorHost::refreshKeepAwake()
{
    // Extends a keep-awake that is already active and never starts one; false tells the caller
    // that there was nothing to renew.
    if (!m_sleep.isAssertionActive())
        return false;
    m_sleep.renewExpiry();
    return true;
}

// ── Terminals and binaries, asked on any thread ──────────────────────────────────────────────

std::optional<QString> AppMirrorHost::findTTYForSession(const QString& sessionId)
{
    // Nothing here or in the next two lookups reads the QPointers, which belong to the main
    // thread. The shared pointer keeps the lookup object alive for as long as the host holds it.
    return m_terminals->findTTYForSession(sessionId);
}

std::optional<QString> AppMirrorHost::findTTYForRemotePrompt(const QString& sessionId,
                                                             const std::optional<QString>& folder,
                                                             const std::optional<QString>& agentName)
{
    return m_terminals->findTTYForRemotePrompt(sessionId, folder, agentName);
}

std::optional<QString> AppMirrorHost::findTTYForPendingQuestion(const QString& sessionId,
                                                                const std::optional<QString>& folder,
                                                                const std::optional<QString>& agentName)
{
    return m_terminals->findTTYForPendingQuestion(sessionId, folder, agentName);
}

std::optional<QString> AppMirrorHost::findCodexBinary(const std::optional<QString>& tty)
{
    return AgentBinaryLocator::findCodexBinary(tty);
}

// ── Reports, on the main thread ──────────────────────────────────────────────────────────────

// The phone's decisions reach the agents by the roads a press on the island takes.
void AppMirrorHost::deliverRemotePermissionDecision(const QString& sessionId, const QString& tool,
                                                    const QString& description, const QString& decision,
                                                    std::function<void(RemoteDecisionOutcome)> done)
{
    // `done` is still called when the decider is gone, and then before this method returns, so the
    // caller must be ready for an immediate answer.
    if (!m_decider) {
        done(RemoteDecisionOutcome::failed);
        return;
    }
    m_decider->submitRemote(sessionId, tool, description, decision,
                            [done = std::move(done)](PermissionDecider::RemoteResult result) { done(outcomeOf(result)); });
}

void AppMirrorHost::disconnectedByRemote()
{
    Log::console(lcApp, "Vestibrook", QStringLiteral("Remote disconnect received -- unpairing"));
    if (m_controller)
        m_controller->handlePairingDisconnected(QStringLiteral("remote-unpair"));
}

void AppMirrorHost::remoteModeChanged(bool enabled)
{
    if (m_controller)
        m_controller->handleRemoteModeChanged(enabled);
}

void AppMirrorHost::remotePromptDispatched(const QString& sessionId, const QString& prompt,
                                           const std::optional<QString>& folder)
{
    // The QPointer test in `liveSession()` means something only on the thread where the model is
    // destroyed; off it, the report is dropped.
    VB_ASSERT_MAIN_THREAD(return);
    const SessionOwners* session = liveSession();
    if (!session)
        return;
    QJsonObject payload = hookLikePayload(sessionId, folder);
    payload.insert(QStringLiteral("prompt"), prompt);
    // The callback captures QPointers and a copy of the id, not `this`, so it can run after the
    // host is gone.
    session->activation.markSessionsActive(
        payload, [store = m_sessionAlive, mirror = m_mirror, sessionId](bool activated) {
            // The conversation is looked up now, not at dispatch, so it reflects what the store
            // publishes once the session is active. Dropping the returned task doesn't stop it: a
            // QCoro task starts at once and runs on by itself.
            if (activated && store)
                (void)followUpDispatchedPrompt(mirror, sessionId, conversationOf(*store, sessionId));
        });
}

void AppMirrorHost::remotePromptCompleted(const QString& sessionId, const std::optional<QString>& folder)
{
    const SessionOwners* session = liveSession();
    if (!session)
        return;
    QJsonObject payload = hookLikePayload(sessionId, folder);
    payload.insert(QStringLiteral("event"), QStringLiteral("RemotePromptComplete"));
    // The session is marked done before the refresh is requested, so that the refresh finds the
    // new state.
    session->turnEnds.markSessionsDone(payload);
    session->refresh.request(false);
}

void AppMirrorHost::remoteInterrupted(const QString& sessionId, const std::optional<QString>& folder)
{
    VB_ASSERT_MAIN_THREAD(return);
    const SessionOwners* session = liveSession();
    if (!session)
        return;
    // As with a completed prompt, the state changes first and the refresh follows, here through
    // the throttled request.
    session->lifecycle.markSessionInterrupted(sessionId, folder);
    session->refresh.requestThrottled();
}

// A resume's hidden terminal is that session's screen for the Codex permission checks.
void AppMirrorHost::codexResumeScreenChanged(const QString& sessionId, const QString& tty, const QString& screenText,
                                             const QDateTime& capturedAt)
{
    // The controller is tested though it isn't called: it owns the screen scan, and `m_screenScan`
    // is a plain reference that dangles once the controller is gone.
    if (m_controller)
        m_screenScan.storeCodexScreen(sessionId, tty, screenText, capturedAt);
}

void AppMirrorHost::codexMissing(const QString& installCommand)
{
    AgentBinaryLocator::showCodexMissingNotification(installCommand, *Pasteboard::system(), *UserNotifications::system());
}
