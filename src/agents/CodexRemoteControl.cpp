/*
 * Runs Codex turns over app-server connections, passes approval decisions back and shuts servers
 * down when their work is over. A turn goes out on the connection filed for its thread, or on a
 * newly attached one, and a TurnListener then reads that connection until the turn ends, filing
 * approval requests and forwarding output. A decision looks up the filed approval under m_lock,
 * may come from another thread, and has its reply sent on this object's thread. The clean-up poll
 * combines the running-turn counts, the filed approvals and the rollout to decide when a server
 * may go.
 */
#include "agents/CodexRemoteControl.h"

#include "agents/CodexAppServerAddress.h"
#include "agents/CodexAppServerConnection.h"
#include "agents/CodexRolloutFiles.h"
#include "agents/FirstOutcome.h"
#include "agents/OffMainThread.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "platform/SoftAssert.h"
#include "shared/SessionIds.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QCoroTimer>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>
#include <QTimer>

using namespace CodexAppServerProtocol;

namespace {

QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

/// Whether the rollout says the thread's turns are over and nothing waits for an approval.
bool rolloutShowsFinished(const QString& threadId, const std::optional<QString>& projectPath)
{
    const auto rollout = CodexRolloutFiles::findCodexRolloutFile(threadId, projectPath);
    // A rollout that cannot be found counts as unfinished, so the server is then kept until the
    // idle limit in pollCleanup ends it.
    if (!rollout)
        return false;
    const auto state = ConversationReader::parseCodexMessages(*rollout);
    return (state.isDone || state.wasCancelled) && !state.pendingPermission && state.pendingPermissions.isEmpty();
}

}  // namespace

/// Reads the server's messages for one turn: the answer to its "turn/start", its approval
/// requests and output, until the turn completes, the server goes away or the deadline passes.
class CodexRemoteControl::TurnListener : public QObject {
public:
    TurnListener(CodexRemoteControl& owner, CodexRemoteSessionState session, CodexAppServerConnection* connection,
                 qint64 requestId, std::optional<QString> commandId, std::shared_ptr<FirstOutcome> outcome)
        : QObject(&owner),
          m_owner(owner),
          m_session(std::move(session)),
          m_connection(connection),
          m_requestId(requestId),
          m_commandId(std::move(commandId)),
          m_outcome(std::move(outcome))
    {
        // A count and not a flag, because a thread can have more than one listener at a time;
        // end() takes this one off again, and pollCleanup keeps the server while any is left.
        ++m_owner.m_runningTurns[m_session.fullThreadId];
        connect(connection, &CodexAppServerConnection::messageReceived, this, &TurnListener::onMessage);
        connect(connection, &CodexAppServerConnection::closed, this, [this] {
            Log::realtime(QStringLiteral("codex app-server listener ended sid=%1 error=%2")
                              .arg(m_session.shortSessionId, CodexAppServerError::closedWithoutResponse().description));
            end(false);
        });
        // The timer is bound to this listener, so it is dropped when the listener is deleted. If
        // it fires between end() and the deletion, m_ended makes it harmless.
        QTimer::singleShot(m_owner.m_timing.turnDeadline, this, [this] { end(false); });
        Log::realtime(QStringLiteral("codex app-server listener started sid=%1 thread=%2 turnRequestId=%3")
                          .arg(m_session.shortSessionId, m_session.fullThreadId)
                          .arg(m_requestId));
    }

private:
    // The order matters: first the answer to this turn's own request, then approval requests, then
    // completion, and only what is left is looked at for output.
    void onMessage(const QJsonObject& message)
    {
        const QJsonValue id = message.value(QLatin1String("id"));
        // A request from the server carries a method and numbers its ids independently, so an
        // equal id alone does not make it our answer. JSON numbers are held as doubles, hence the
        // comparison as double: request 7 matches an id of 7.0.
        if (!message.contains(QLatin1String("method")) && id.isDouble() && id.toDouble() == double(m_requestId)) {
            onTurnAnswer(message);
            return;
        }
        if (m_owner.handleCodexAppServerApprovalRequest(message, m_session, m_connection)) {
            m_outcome->resolve(true);  // a turn that asks for approval has started
            return;
        }
        // Until the "turn/start" answer has been read m_turnId is empty and the thread alone
        // decides; afterwards a completed turn must match the turn as well.
        if (isCodexTurnCompletedNotification(message, m_session.fullThreadId, m_turnId)) {
            m_outcome->resolve(true);
            end(true);
            return;
        }
        // Output is forwarded only for turns started on behalf of a command, since the receiver
        // needs the command id to place it.
        if (m_commandId && m_owner.onOutputChunks) {
            if (const auto chunks = chunksOfCompletedItem(message); !chunks.isEmpty())
                m_owner.onOutputChunks(*m_commandId, chunks);
        }
    }

    void onTurnAnswer(const QJsonObject& message)
    {
        if (message.value(QLatin1String("error")).isObject()) {
            Log::realtime(QStringLiteral("codex app-server turn/start response error sid=%1 error=%2")
                              .arg(m_session.shortSessionId, compact(message.value(QLatin1String("error")).toObject())));
            end(false);
            return;
        }
        // An answer with neither an error object nor a result object settles nothing: the listener
        // keeps waiting for completion, closing or the deadline.
        if (!message.value(QLatin1String("result")).isObject())
            return;
        m_turnId = codexTurnIdFromResult(message.value(QLatin1String("result")).toObject());
        Log::realtime(QStringLiteral("codex app-server turn/start accepted sid=%1 turn=%2")
                          .arg(m_session.shortSessionId, m_turnId.value_or(QStringLiteral("nil"))));
        // The start is reported now, while the listener stays alive to follow the turn to its end.
        m_outcome->resolve(true);
    }

    // The single way out for completion, a refused start, a closed connection and the deadline.
    // More than one of these can happen for a turn, and m_ended keeps the count from being lowered
    // twice.
    void end(bool value)
    {
        if (m_ended)
            return;
        m_ended = true;
        m_outcome->resolve(value);
        // The listener that filed these approvals is going away, and entries left behind would
        // make the session look busy to pollCleanup. Approvals of the same session on another
        // connection stay.
        m_owner.dropApprovalsOf(m_session.shortSessionId, m_connection);
        // With two listeners the count goes from 2 to 1 and the entry stays; from 1 to 0 it is
        // removed, so the hash does not grow with finished threads.
        if (--m_owner.m_runningTurns[m_session.fullThreadId] <= 0)
            m_owner.m_runningTurns.remove(m_session.fullThreadId);
        // Deletion is deferred because end() usually runs inside a signal of this connection;
        // disconnecting first keeps further messages from arriving in the meantime.
        if (m_connection)
            disconnect(m_connection, nullptr, this, nullptr);
        deleteLater();
    }

    CodexRemoteControl& m_owner;
    const CodexRemoteSessionState m_session;
    QPointer<CodexAppServerConnection> m_connection;
    const qint64 m_requestId;
    const std::optional<QString> m_commandId;
    // Shared with startCodexAppServerTurn, which stops waiting once the start is settled, while
    // the listener may go on resolving it until the turn ends.
    std::shared_ptr<FirstOutcome> m_outcome;
    std::optional<QString> m_turnId;
    bool m_ended = false;
};

// State of one clean-up watch, handed from each poll to the next. idlePolls counts consecutive
// polls without a running turn or a waiting approval.
struct CodexRemoteControl::CleanupWatch {
    CodexRemoteSessionState session;
    int idlePolls = 0;
};

CodexRemoteControl::CodexRemoteControl(Services services, QObject* parent)
    : CodexRemoteControl(std::move(services), Timing{}, parent)
{
}

CodexRemoteControl::CodexRemoteControl(Services services, Timing timing, QObject* parent)
    : QObject(parent), m_services(std::move(services)), m_timing(timing)
{
    VB_ASSERT(m_services.isComplete(), return);
}

CodexRemoteControl::~CodexRemoteControl()
{
    // The servers end with this object; their closing must not reach listeners being torn down.
    for (CodexAppServerConnection* connection : findChildren<CodexAppServerConnection*>(Qt::FindDirectChildrenOnly)) {
        connection->disconnect();
        delete connection;
    }
}

// ── Servers and threads ─────────────────────────────────────────────────────────────────────

QCoro::Task<CodexAppServerConnection*> CodexRemoteControl::waitForCodexAppServerReady(CodexAppServerProcess::Launch launch)
{
    return CodexAppServerProcess::waitForCodexAppServerReady(launch, m_timing.readiness, this);
}

QCoro::Task<std::optional<QString>> CodexRemoteControl::startCodexAppServerThread(CodexAppServerConnection* connection,
                                                                                  QString cwd,
                                                                                  std::optional<QString> model,
                                                                                  std::optional<QString> effort)
{
    const QJsonObject params = threadStartParams(cwd, model, effort);
    const QString method = QStringLiteral("thread/start");
    const CodexAppServerReply reply = co_await connection->request(method, params);
    if (reply.error) {
        Log::realtime(QStringLiteral("codex app-server thread/start failed error=") + reply.error->description);
        co_return std::nullopt;
    }
    // A reply without an error is taken to carry a result, which is why it is dereferenced
    // unchecked here.
    const auto threadId = threadIdFromResult(*reply.result);
    if (!threadId) {
        Log::realtime(QStringLiteral("codex app-server thread/start returned unexpected result=") + compact(*reply.result));
        co_return std::nullopt;
    }
    // Filing the connection lets later turns of this thread reuse it through connectionForThread,
    // and lets endServer find it to close.
    m_connections.insert(*threadId, connection);
    co_return threadId;
}

CodexAppServerConnection* CodexRemoteControl::connectionForThread(const QString& fullThreadId) const
{
    const auto found = m_connections.constFind(fullThreadId);
    // An entry can outlive its connection. A deleted or closed one gives nullptr just like a
    // missing one, which makes startCodexAppServerTurn attach anew.
    return found != m_connections.cend() && *found && (*found)->isOpen() ? found->data() : nullptr;
}

// ── Turns ───────────────────────────────────────────────────────────────────────────────────

QCoro::Task<bool> CodexRemoteControl::startCodexAppServerTurn(CodexRemoteSessionState session, QString prompt,
                                                              std::optional<QString> cwd, std::optional<QString> model,
                                                              std::optional<QString> effort,
                                                              std::optional<QString> commandId)
{
    const QString failed = QStringLiteral("codex app-server turn/start failed sid=") + session.shortSessionId;
    QPointer<CodexAppServerConnection> connection = connectionForThread(session.fullThreadId);
    if (!connection)
        connection = co_await attachToThread(session);
    if (!connection) {
        Log::realtime(failed + QStringLiteral(" reason=noConnection"));
        co_return false;
    }
    // The id is taken by hand, and the message sent with send() instead of request(), because the
    // TurnListener needs the id beforehand to recognise the answer among the other messages.
    const qint64 requestId = connection->takeRequestId();
    const QJsonObject request{{QStringLiteral("id"), requestId},
                              {QStringLiteral("method"), QStringLiteral("turn/start")},
                              {QStringLiteral("params"), turnStartParams(session, prompt, cwd, model, effort)}};
    auto outcome = std::make_shared<FirstOutcome>();
    // Listening starts before sending, so an answer written at once is not missed.
    new TurnListener(*this, session, connection, requestId, std::move(commandId), outcome);
    if (const auto error = connection->send(request)) {
        Log::realtime(failed + QStringLiteral(" error=") + error->description);
        outcome->resolve(false);
    }
    // Waits for the start of the turn, not its end: true comes from an accepted start, an approval
    // request or a completion, whichever is seen first.
    co_return co_await outcome->wait();
}

QCoro::Task<CodexAppServerConnection*> CodexRemoteControl::attachToThread(CodexRemoteSessionState session)
{
    // Standard input and output die with the app that held them: such a session has no server left.
    if (!CodexAppServerAddress::isReachable(session.serverURL))
        co_return nullptr;
    const QString failed = QStringLiteral("codex app-server attach failed sid=") + session.shortSessionId;
    const auto opened = co_await CodexAppServerConnection::open(session.serverURL, this);
    QPointer<CodexAppServerConnection> connection = opened.connection;
    if (!connection) {
        Log::realtime(failed + QStringLiteral(" error=") + opened.error);
        co_return nullptr;
    }
    // The handshake has to succeed before the thread can be resumed. The connection may also be
    // deleted during any co_await, so the QPointer is checked again after each one.
    if (const auto error = co_await connection->initialize(); error || !connection) {
        Log::realtime(failed + QStringLiteral(" error=") + (error ? error->description : QStringLiteral("closed")));
    } else {
        // The server sends a thread's turns only to the connections that follow it.
        const QJsonObject params{{QStringLiteral("threadId"), session.fullThreadId},
                                 {QStringLiteral("excludeTurns"), true}};
        const CodexAppServerReply reply = co_await connection->request(QStringLiteral("thread/resume"), params);
        if (connection && !reply.error) {
            Log::realtime(QStringLiteral("codex app-server attached sid=%1 server=%2")
                              .arg(session.shortSessionId, session.serverURL));
            // Filed only after the resume succeeded, so a connection that does not follow the
            // thread is never found for its turns.
            m_connections.insert(session.fullThreadId, connection.data());
            co_return connection;
        }
        Log::realtime(failed + QStringLiteral(" error=") + (reply.error ? reply.error->description : QStringLiteral("closed")));
    }
    // Every failure after opening ends here, so the connection opened above is not left behind as
    // an unused child.
    if (connection) {
        connection->close();
        connection->deleteLater();
    }
    co_return nullptr;
}

bool CodexRemoteControl::isTurnRunning(const QString& fullThreadId) const
{
    return m_runningTurns.value(fullThreadId) > 0;
}

// ── Approvals ───────────────────────────────────────────────────────────────────────────────

bool CodexRemoteControl::handleCodexAppServerApprovalRequest(const QJsonObject& message,
                                                             const CodexRemoteSessionState& session,
                                                             CodexAppServerConnection* connection)
{
    // Anything that is not an approval request for this session's thread gives nothing, and the
    // caller goes on to read the message in other ways.
    auto approval = approvalRequest(message, session, QDateTime::currentDateTimeUtc());
    if (!approval)
        return false;
    approval->connection = connection;
    {
        // Both keys are filed under one lock, so a lookup on another thread sees either both
        // entries or none. A request with the same keys replaces the earlier one.
        std::lock_guard guard(m_lock);
        for (const QString& key : approvalKeys(*approval))
            m_approvals.insert(key, *approval);
    }
    Log::realtime(QStringLiteral("codex app-server approval requested sid=%1 thread=%2 item=%3 method=%4")
                      .arg(session.shortSessionId, session.fullThreadId, approval->itemId, approval->method));
    return true;
}

std::optional<CodexAppServerPendingApproval> CodexRemoteControl::findCodexAppServerPendingApproval(
    const QString& sessionId, const QString& itemId) const
{
    // The id may be given in full or in its compact form, so both are tried; when they are equal,
    // only one lookup round is made.
    QStringList candidates{sessionId, SessionIds::compactSessionId(sessionId)};
    candidates.removeDuplicates();
    std::lock_guard guard(m_lock);
    for (const QString& candidate : std::as_const(candidates)) {
        // For session s1 and item i1 the direct lookup is "s1|i1|", with nothing after the last
        // bar. If that key is not filed, the scan below compares the fields themselves and also
        // accepts a thread id. The result is a copy, usable after the lock is released.
        if (const auto exact = m_approvals.constFind(candidate + u'|' + itemId + u'|'); exact != m_approvals.cend())
            return *exact;
        for (const CodexAppServerPendingApproval& approval : m_approvals) {
            if ((approval.sessionId == candidate || approval.fullThreadId == candidate) && approval.itemId == itemId)
                return approval;
        }
    }
    return std::nullopt;
}

bool CodexRemoteControl::sendCodexAppServerApprovalResponse(const CodexAppServerPendingApproval& approval,
                                                            const QJsonObject& result)
{
    const QJsonObject reply{{QStringLiteral("id"), approval.requestId}, {QStringLiteral("result"), result}};
    // Captures copies, as it may run on another thread than the caller's. The connection is looked
    // at only when it runs, and one that is gone by then counts as a failed send.
    const auto send = [approval, reply] {
        const auto error = approval.connection ? approval.connection->send(reply)
                                               : std::optional(CodexAppServerError::closedWithoutResponse());
        if (error)
            Log::realtime(QStringLiteral("codex app-server approval response send failed sid=%1 item=%2 error=%3")
                              .arg(approval.sessionId, approval.itemId, error->description));
        return !error;
    };
    // On this object's own thread the reply can go out directly; any other thread has to hand it
    // over, because the connection belongs to this one.
    if (QThread::currentThread() == thread())
        return send();
    // A reply the main thread did not take in time is never sent: the caller goes on to its
    // next road, and a late send would answer the approval twice.
    return MainQueue::callWithin(m_timing.replyLimit, send).value_or(false);
}

// Turns a decision into a reply in three lookups: the session, the id of the call that waits, and
// the approval filed for that call. False at any step means nothing was delivered, so the caller
// can try another way.
bool CodexRemoteControl::sendCodexAppServerPermissionDecision(const QString& sessionId, const QString& decision,
                                                              const QString& tool, const QString& description)
{
    const auto session = m_services.findSession(sessionId);
    if (!session)
        return false;
    const auto itemId = m_services.pendingCallId(*session, tool, description);
    const QString skipped = QStringLiteral("codex app-server permission skipped sid=") + sessionId;
    if (!itemId) {
        Log::realtime(skipped + QStringLiteral(" reason=noItemId"));
        return false;
    }
    const auto approval = findCodexAppServerPendingApproval(session->shortSessionId, *itemId);
    if (!approval) {
        Log::realtime(skipped + QStringLiteral(" item=") + *itemId + QStringLiteral(" reason=noPendingRequest"));
        return false;
    }
    const ApprovalAnswer answer = approvalAnswer(*approval, decision);
    // m_lock must not be held here: the send may wait for the main thread, which takes the same
    // lock when it files or drops approvals. After a failed send the approval stays filed and can
    // be answered again.
    if (!sendCodexAppServerApprovalResponse(*approval, answer.result)) {
        Log::realtime(QStringLiteral("codex app-server permission failed sid=%1 item=%2 decision=%3")
                          .arg(sessionId, *itemId, answer.word));
        return false;
    }
    {
        // Both keys go once the reply is out; one left behind would still be found by the lookup
        // and would keep hasPendingApprovals true.
        std::lock_guard guard(m_lock);
        for (const QString& key : approvalKeys(*approval))
            m_approvals.remove(key);
    }
    Log::realtime(QStringLiteral("codex app-server permission sent sid=%1 thread=%2 item=%3 method=%4 decision=%5")
                      .arg(sessionId, approval->fullThreadId, *itemId, approval->method, answer.word));
    return true;
}

bool CodexRemoteControl::hasPendingApprovals(const QString& sessionId) const
{
    std::lock_guard guard(m_lock);
    // The values are scanned because the keys also contain the item, so the session alone cannot
    // be looked up. It is compared with the short session id, the form pollCleanup passes.
    return std::any_of(m_approvals.cbegin(), m_approvals.cend(),
                       [&](const CodexAppServerPendingApproval& approval) { return approval.sessionId == sessionId; });
}

void CodexRemoteControl::dropApprovalsOf(const QString& sessionId, const CodexAppServerConnection* connection)
{
    std::lock_guard guard(m_lock);
    m_approvals.removeIf([&](const auto& entry) {
        return entry.value().sessionId == sessionId && entry.value().connection == connection;
    });
}

// ── Clean-up ────────────────────────────────────────────────────────────────────────────────

void CodexRemoteControl::startCodexRemoteAppServerCleanupWatcher(const CodexRemoteSessionState& session, bool enabled)
{
    if (!enabled)
        return;
    auto watch = std::make_shared<CleanupWatch>(CleanupWatch{session, 0});
    // The first poll runs from the event loop and not inside this call, so the caller finishes
    // before a server can be ended.
    QTimer::singleShot(0, this, [this, watch] { pollCleanup(watch); });
}

// One round of the watch. It either ends the server and stops, or schedules exactly one next
// round, so the polls of a watch never overlap.
void CodexRemoteControl::pollCleanup(const std::shared_ptr<CleanupWatch>& watch)
{
    const CodexRemoteSessionState& session = watch->session;
    if (!session.serverProcess || session.serverProcess->state() != QProcess::Running) {
        endServer(session);
        return;
    }
    // A turn still running or an approval still waiting keeps the server, however long it takes.
    const bool busy = isTurnRunning(session.fullThreadId) || hasPendingApprovals(session.shortSessionId);
    // A single busy poll starts the count again. With a limit of 3, idle polls 1 to 3 go on to
    // read the rollout and the fourth ends the server without asking it.
    watch->idlePolls = busy ? 0 : watch->idlePolls + 1;
    const auto next = [this, watch](std::chrono::milliseconds delay) {
        QTimer::singleShot(delay, this, [this, watch] { pollCleanup(watch); });
    };
    if (busy) {
        next(m_timing.cleanupPoll);
        return;
    }
    if (watch->idlePolls > m_timing.cleanupIdlePolls) {
        endServer(session);
        Log::realtime(QStringLiteral("codex remote app-server cleanup timeout sid=") + session.shortSessionId);
        return;
    }
    // The values come in as parameters and not as captures: parameters are copied into the
    // coroutine's frame, while captures would vanish with the temporary lambda at the first
    // suspension.
    [](CodexRemoteControl* self, std::shared_ptr<CleanupWatch> watch, auto next) -> QCoro::Task<> {
        // This object may be destroyed during any of the waits below, so self is used only after
        // the guard has been checked.
        QPointer guard(self);
        const CodexRemoteSessionState session = watch->session;
        const std::function<bool()> finished = [session] {
            return rolloutShowsFinished(session.fullThreadId, session.projectPath);
        };
        // Finding and parsing the rollout reads files, which would hold up the main thread.
        const bool done = co_await offMainThread(finished);
        if (!guard)
            co_return;
        if (!done) {
            next(self->m_timing.cleanupPoll);
            co_return;
        }
        // A finished rollout is not trusted at once: a new turn may be about to begin, so it has
        // to look the same after a pause.
        co_await QCoro::sleepFor(self->m_timing.cleanupRecheck);
        if (!guard)
            co_return;
        const bool stillDone = co_await offMainThread(finished);
        if (!guard)
            co_return;
        // The counts and approvals were last checked before the waits and may have changed since,
        // so they are checked again right before the server is ended.
        if (!stillDone || self->isTurnRunning(session.fullThreadId) || self->hasPendingApprovals(session.shortSessionId)) {
            next(self->m_timing.cleanupPoll);
            co_return;
        }
        self->endServer(session);
        Log::realtime(QStringLiteral("codex remote app-server cleaned up sid=") + session.shortSessionId);
    }(this, watch, next);
}

void CodexRemoteControl::endServer(const CodexRemoteSessionState& session)
{
    // take() also removes the entry, so no later turn finds the connection being closed. Only when
    // no live connection is filed is the process terminated directly.
    if (CodexAppServerConnection* connection = m_connections.take(session.fullThreadId)) {
        connection->close();
        connection->deleteLater();
    } else if (session.serverProcess) {
        session.serverProcess->terminate();
    }
    // Reached on both paths, and also when the process had already stopped, so the session is
    // forgotten in each case.
    m_services.forgetSession(session);
}

