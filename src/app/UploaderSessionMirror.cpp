/*
 * Translates the session model's notifications into calls on the backend uploader and its
 * permission helpers. The uploader is not owned: each method that needs it checks the guarded
 * pointer first, and once it is gone notifications are dropped while the two queries still answer,
 * with an empty list or false. Most uploads are started and their tasks discarded, so callers
 * learn neither when they end nor whether they worked. Uploads that must happen in sequence are
 * chained in the file-local coroutines above the class. The two event methods use a separate
 * emitter and do not depend on the uploader.
 */
#include "app/UploaderSessionMirror.h"

#include "backend/BackendMirror.h"
#include "backend/ConversationEventEmitter.h"
#include "backend/PermissionDecisionIntake.h"
#include "backend/PermissionPublisher.h"
#include "backend/PermissionRows.h"
#include "shared/Agent.h"

#include <QPointer>

namespace {

// Parameters are taken by value because they must live in the coroutine frame: the caller discards
// the task and its own references may be dead after the first suspension. The same holds for the
// other coroutines here.
QCoro::Task<> syncThenReportActive(QPointer<BackendMirror> uploader, ConversationReader::ConversationInfo conversation,
                                   QDateTime startedAt)
{
    // No check is needed before this first use: the caller has just made it, and a QCoro task
    // starts running at once. After each await the uploader may be gone and is checked again.
    co_await uploader->syncSessionImmediately(conversation);
    // The row first: a live status never names a session the backend does not list yet.
    if (!uploader)
        co_return;
    BackendMirror::LiveStatusUpdate active{
        .sessionId = conversation.sessionId, .state = QStringLiteral("active"), .startedAt = startedAt};
    co_await uploader->enqueueLiveStatus(std::move(active));
}

/// The phone shows a finished session's answer from its turn rows: they are written before the
/// session row that announces the finish.
QCoro::Task<> syncTurnThenSession(QPointer<BackendMirror> uploader, ConversationReader::ConversationInfo turn,
                                  ConversationReader::ConversationInfo session)
{
    const QList<ConversationReader::ConversationInfo> turns{turn};
    // Awaited, not just started, because a second task launched alongside could let the session
    // row arrive first.
    co_await uploader->syncConversationTurns(turns, true, 0, true);
    if (uploader)
        co_await uploader->syncSessionImmediately(session);
}

// Maps empty and null strings to "absent", so that optional backend fields are left out instead of
// being sent blank: "" gives nullopt, "ls" stays "ls".
std::optional<QString> nonEmpty(const QString& text)
{
    return text.isEmpty() ? std::nullopt : std::optional(text);
}

// Copies a card into the form the publisher takes. The tool is passed even when empty; the other
// texts and an invalid arrival time become absent.
PermissionPublication publicationOf(const PermissionInfo& card)
{
    PermissionPublication publication{.tool = card.tool,
                                      .description = nonEmpty(card.description),
                                      .question = nonEmpty(card.question),
                                      .dedupKey = nonEmpty(card.dedupKey),
                                      .receivedAt = card.receivedAt.isValid() ? std::optional(card.receivedAt) : std::nullopt};
    // Options keep the card's order, each reduced to its key and label.
    for (const PermissionInfo::Option& option : card.options)
        publication.options.append({{QStringLiteral("key"), option.key}, {QStringLiteral("label"), option.label}});
    return publication;
}

/// The rows older than `staleAfterSecs` retired first, then the rest read back as the model knows them.
QCoro::Task<QList<PendingPermissionRow>> cleanThenReadPending(QPointer<BackendMirror> uploader,
                                                              qint64 staleAfterSecs)
{
    // Awaited before the read below, so that rows retired here are not read back as still pending.
    co_await uploader->permissionRows().cleanupStalePermissions(staleAfterSecs);
    if (!uploader)
        co_return {};
    const QList<PendingPermissionRecord> records = co_await uploader->permissionRows().checkPendingPermissions();
    QList<PendingPermissionRow> rows;
    // Copies the backend records into the model's own row type, keeping the row id by which a
    // single row can be consumed later.
    for (const PendingPermissionRecord& record : records)
        rows.append({.id = record.id, .sessionId = record.sessionId, .tool = record.tool,
                     .description = record.description, .createdAt = record.createdAt});
    co_return rows;
}

}  // namespace

// Keeps a guarded pointer to an uploader owned elsewhere, so the uploader may be destroyed before
// this object.
UploaderSessionMirror::UploaderSessionMirror(BackendMirror& uploader) : m_uploader(&uploader) {}

UploaderSessionMirror::~UploaderSessionMirror() = default;

// Returns as soon as the row sync is under way; the "active" status follows from the coroutine
// once that sync has finished.
void UploaderSessionMirror::syncActiveSession(const ConversationReader::ConversationInfo& conversation,
                                              const QDateTime& startedAt)
{
    if (m_uploader)
        (void)syncThenReportActive(m_uploader, conversation, startedAt);
}

// The delay is handed on as it is; no timer is kept here.
void UploaderSessionMirror::scheduleTurnsSync(const ConversationReader::ConversationInfo& conversation,
                                              std::chrono::milliseconds delay)
{
    if (m_uploader)
        m_uploader->scheduleTurnsSync(conversation, delay);
}

void UploaderSessionMirror::syncSessionImmediately(const ConversationReader::ConversationInfo& conversation)
{
    if (m_uploader)
        (void)m_uploader->syncSessionImmediately(conversation);
}

void UploaderSessionMirror::syncSessions(const QList<ConversationReader::ConversationInfo>& conversations)
{
    if (m_uploader)
        (void)m_uploader->syncSessions(conversations);
}

void UploaderSessionMirror::forceNextTurnsUpload()
{
    if (m_uploader)
        m_uploader->forceNextTurnsUpload();
}

// Two descriptions are passed because the rows differ: the first supplies the turn rows, the
// second the session row written after them.
void UploaderSessionMirror::syncFinishedTurn(const ConversationReader::ConversationInfo& turn,
                                             const ConversationReader::ConversationInfo& session)
{
    if (m_uploader)
        (void)syncTurnThenSession(m_uploader, turn, session);
}

void UploaderSessionMirror::markNoMatchDone(const QString& sessionId, bool liveStatus)
{
    if (m_uploader)
        (void)m_uploader->markNoMatchDone(sessionId, liveStatus);
}

// Carries just the session and its state; the remaining fields of the update keep their defaults.
void UploaderSessionMirror::reportSessionIdle(const QString& sessionId)
{
    if (m_uploader)
        (void)m_uploader->enqueueLiveStatus({.sessionId = sessionId, .state = QStringLiteral("idle")});
}

void UploaderSessionMirror::markSessionReplaced(const QString& oldSessionId, const QString& newSessionId)
{
    if (m_uploader)
        (void)m_uploader->markSessionReplaced(oldSessionId, newSessionId);
}

// An empty project path or agent name is passed on as unknown, not as a value to match.
void UploaderSessionMirror::watchForFollowUpQuestion(const QString& sessionId, const QString& projectPath,
                                                     const QString& agentName)
{
    if (m_uploader)
        (void)m_uploader->watchForFollowUpQuestion(sessionId, nonEmpty(projectPath), nonEmpty(agentName));
}

void UploaderSessionMirror::markPermissionResolved(const QString& sessionId, const QString& dedupKey,
                                                   const QDateTime& at)
{
    if (m_uploader)
        m_uploader->permissionPublisher().markResolved(sessionId, dedupKey, at);
}

void UploaderSessionMirror::backfillSessionHistory(const QList<ConversationReader::ConversationInfo>& conversations)
{
    if (m_uploader)
        (void)m_uploader->backfillSessionHistory(conversations);
}

// The decision intake watches the session before its row exists, so an answer given the moment
// the row appears is not missed.
void UploaderSessionMirror::syncPermission(const ConversationReader::ConversationInfo& conversation,
                                           const PermissionInfo& card)
{
    if (!m_uploader)
        return;
    // Polling starts before the publish task is even created, which gives the order described
    // above. The publish is not awaited, so polling continues whatever its outcome.
    m_uploader->permissionDecisions().startDecisionPolling(conversation.sessionId);
    (void)m_uploader->permissionPublisher().publish(conversation, publicationOf(card));
}

// The same cleanup that fetchPendingPermissionRows runs, but without waiting for it or reading the
// rest back.
void UploaderSessionMirror::cleanupStalePermissions(int maxAgeSecs)
{
    if (m_uploader)
        (void)m_uploader->permissionRows().cleanupStalePermissions(maxAgeSecs);
}

// An empty description goes out as absent, in the same form publicationOf gives it when the card
// is published.
void UploaderSessionMirror::pushPermissionResolvedDismiss(const QString& sessionId, const QString& tool,
                                                          const QString& description)
{
    if (m_uploader)
        (void)m_uploader->permissionPublisher().pushResolvedDismiss(sessionId, tool, nonEmpty(description), std::nullopt);
}

void UploaderSessionMirror::markPermissionsConsumedForSession(const QString& sessionId, const QString& status)
{
    if (m_uploader)
        (void)m_uploader->permissionRows().markPermissionsConsumedForSession(sessionId, status);
}

// For callers without a row id: the row is identified by session, tool and description. An empty
// description must become absent here as it did at publication, or the two would differ.
void UploaderSessionMirror::markSinglePermissionConsumedByDedup(const QString& sessionId, const QString& tool,
                                                                const QString& description, const QString& status)
{
    if (m_uploader)
        (void)m_uploader->permissionRows().markSinglePermissionConsumedByDedup(sessionId, tool, nonEmpty(description),
                                                                               status);
}

// Retires the row of a card that has been answered. The decision may be absent and is passed on
// that way.
void UploaderSessionMirror::retireAnsweredPermission(const PermissionInfo& card, const std::optional<QString>& decision,
                                                     const QDateTime& at)
{
    if (m_uploader)
        (void)m_uploader->permissionPublisher().retireAnswered(card.sessionId, card.dedupKey, card.tool,
                                                       nonEmpty(card.description),
                                                       card.receivedAt.isValid() ? card.receivedAt : at, at, decision);
}

void UploaderSessionMirror::stopDecisionPolling(const QString& sessionId)
{
    if (m_uploader)
        m_uploader->permissionDecisions().stopDecisionPolling(sessionId);
}

// Uses the same intake as syncPermission, for callers that need polling without publishing a card.
void UploaderSessionMirror::startDecisionPolling(const QString& sessionId)
{
    if (m_uploader)
        m_uploader->permissionDecisions().startDecisionPolling(sessionId);
}

// The counterpart of the lookup by description, for callers that already hold a row id from
// fetchPendingPermissionRows.
void UploaderSessionMirror::markSinglePermissionConsumed(qint64 rowId, const QString& status)
{
    if (m_uploader)
        (void)m_uploader->permissionRows().markSinglePermissionConsumed(rowId, status);
}

// Row id and description may each be absent; both are forwarded unchanged, so an empty description
// stays distinct from a missing one here.
void UploaderSessionMirror::discardAskUserQuestionPermission(const QString& sessionId, std::optional<qint64> rowId,
                                                             const std::optional<QString>& description)
{
    if (m_uploader)
        (void)m_uploader->permissionRows().discardAskUserQuestionPermission(sessionId, rowId, description);
}

void UploaderSessionMirror::consumeOlderPermissionBatchRows(const QString& sessionId, double windowSecs)
{
    if (m_uploader)
        (void)m_uploader->permissionRows().consumeOlderPermissionBatchRows(sessionId, windowSecs);
}

// Hands over the pending rows through the callback, which must be callable. Without an uploader it
// runs before this method returns, so callers must cope with an immediate answer as well as a
// later one.
void UploaderSessionMirror::fetchPendingPermissionRows(double staleAfterSecs,
                                                       std::function<void(const QList<PendingPermissionRow>&)> answer)
{
    if (!m_uploader) {
        answer({});
        return;
    }
    // The age is cut to whole seconds, so 90.9 becomes 90. The uploader is also the context
    // object: if it is destroyed before the task finishes, the callback is not called.
    QCoro::connect(cleanThenReadPending(m_uploader, qint64(staleAfterSecs)), m_uploader.data(),
                   [answer = std::move(answer)](const QList<PendingPermissionRow>& rows) { answer(rows); });
}

// Asks the backend whether a row matching the card's session, tool and description is pending. A
// missing uploader gives an immediate false, so false can also mean that nothing could be asked.
void UploaderSessionMirror::hasPendingRemotePermission(const PermissionInfo& card, std::function<void(bool)> answer)
{
    if (!m_uploader) {
        answer(false);
        return;
    }
    // An empty description is turned into an absent one, as it is at publication, so that the
    // lookup compares like with like.
    QCoro::connect(m_uploader->permissionRows().hasMatchingPendingPermissionRow(card.sessionId, card.tool,
                                                                                nonEmpty(card.description)),
                   m_uploader.data(), std::move(answer));
}

void UploaderSessionMirror::pushLiveActivityActive(const QString& sessionId)
{
    if (m_uploader)
        (void)m_uploader->pushLiveActivityForSession(sessionId);
}

// Reports a running tool together with the conversation's token counts, so that the update does
// not carry the default counts.
void UploaderSessionMirror::enqueueToolUseLiveStatus(const ConversationReader::ConversationInfo& conversation,
                                                     const QString& tool, const QString& toolInput)
{
    if (m_uploader)
        (void)m_uploader->enqueueLiveStatus({.sessionId = conversation.sessionId,
                                             .state = QStringLiteral("tool_use"),
                                             .tool = tool,
                                             .toolInput = toolInput,
                                             .inputTokens = conversation.inputTokens,
                                             .outputTokens = conversation.outputTokens});
}

// Without a conversation both token counts are sent as 0, which does not mean that the session has
// used none.
void UploaderSessionMirror::enqueueLiveStatus(const QString& sessionId, const QString& state,
                                              const std::optional<ConversationReader::ConversationInfo>& conversation)
{
    if (m_uploader)
        (void)m_uploader->enqueueLiveStatus({.sessionId = sessionId,
                                             .state = state,
                                             .inputTokens = conversation ? conversation->inputTokens : 0,
                                             .outputTokens = conversation ? conversation->outputTokens : 0});
}

// Announces a question in two ways: a live status holding the full question array, and a push
// holding one question's text and header. Neither is awaited, so the push does not depend on the
// status having been delivered.
void UploaderSessionMirror::publishQuestion(const ConversationReader::ConversationInfo& conversation,
                                            const QJsonArray& questions, const QString& question,
                                            const std::optional<QString>& header)
{
    if (!m_uploader)
        return;
    (void)m_uploader->enqueueLiveStatus({.sessionId = conversation.sessionId,
                                         .state = QStringLiteral("question"),
                                         .tool = QStringLiteral("AskUserQuestion"),
                                         .inputTokens = conversation.inputTokens,
                                         .outputTokens = conversation.outputTokens,
                                         .questionData = questions});
    // A push needs text to show; with an empty question just the live status goes out.
    if (!question.isEmpty())
        (void)m_uploader->permissionPublisher().pushQuestion(
            conversation.sessionId,
            ConversationReader::preferredProjectDisplayName(conversation.projectName, std::nullopt),
            ConversationReader::AgentTypes::rawValue(conversation.agentType), question, header);
}

// Goes to the emitter, so the event is still sent when the uploader is gone, and dropped when no
// emitter is set.
void UploaderSessionMirror::emitPermissionResolvedEvent(const QString& sessionId, const QString& requestId,
                                                        const QString& decision)
{
    if (m_eventEmitter)
        m_eventEmitter->emitPermissionResolved(sessionId, requestId, decision);
}

// The request id is what ties this event to a later resolved event. The description is passed as
// it is, even when empty, unlike in the permission rows.
void UploaderSessionMirror::emitPermissionRequestEvent(const QString& sessionId, const QString& requestId,
                                                       const QString& tool, const QString& description)
{
    if (m_eventEmitter)
        m_eventEmitter->emitPermissionRequest(sessionId, requestId, tool, description);
}
