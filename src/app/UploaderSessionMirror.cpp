#include "app/UploaderSessionMirror.h"

#include "backend/ConversationEventEmitter.h"
#include "backend/SupabaseUploader.h"

namespace {

QCoro::Task<> syncThenReportActive(QPointer<SupabaseUploader> uploader, ConversationReader::ConversationInfo conversation,
                                   QDateTime startedAt)
{
    co_await uploader->syncSessionImmediately(conversation);
    // The row first: a live status never names a session the backend does not list yet.
    if (!uploader)
        co_return;
    SupabaseUploader::LiveStatusUpdate active{
        .sessionId = conversation.sessionId, .state = QStringLiteral("active"), .startedAt = startedAt};
    co_await uploader->enqueueLiveStatus(std::move(active));
}

/// The phone shows a finished session's answer from its turn rows: they are written before the
/// session row that announces the finish.
QCoro::Task<> syncTurnThenSession(QPointer<SupabaseUploader> uploader, ConversationReader::ConversationInfo turn,
                                  ConversationReader::ConversationInfo session)
{
    const QList<ConversationReader::ConversationInfo> turns{turn};
    co_await uploader->syncConversationTurns(turns, true, 0, true);
    if (uploader)
        co_await uploader->syncSessionImmediately(session);
}

}  // namespace

UploaderSessionMirror::UploaderSessionMirror(SupabaseUploader& uploader) : m_uploader(&uploader) {}

UploaderSessionMirror::~UploaderSessionMirror() = default;

void UploaderSessionMirror::syncActiveSession(const ConversationReader::ConversationInfo& conversation,
                                              const QDateTime& startedAt)
{
    if (m_uploader)
        (void)syncThenReportActive(m_uploader, conversation, startedAt);
}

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

void UploaderSessionMirror::markPermissionResolved(const QString& sessionId, const QString& /*dedupKey*/,
                                                   const QDateTime& at)
{
    // later: the permission bridge's own record of the resolved card, by its key.
    if (m_uploader)
        m_uploader->noteResolvedPermission(sessionId, at);
}

void UploaderSessionMirror::backfillSessionHistory(const QList<ConversationReader::ConversationInfo>& conversations)
{
    if (m_uploader)
        (void)m_uploader->backfillSessionHistory(conversations);
}

// later: the permission bridge answers the calls below; until then the
// session model's calls change nothing in the backend.


void UploaderSessionMirror::syncPermission(const ConversationReader::ConversationInfo&, const PermissionInfo&) {}

void UploaderSessionMirror::pushPermissionResolvedDismiss(const QString&, const QString&, const QString&) {}

void UploaderSessionMirror::markPermissionsConsumedForSession(const QString&, const QString&) {}

void UploaderSessionMirror::markSinglePermissionConsumedByDedup(const QString&, const QString&, const QString&,
                                                                const QString&)
{
}

void UploaderSessionMirror::stopDecisionPolling(const QString&) {}

void UploaderSessionMirror::startDecisionPolling(const QString&) {}

void UploaderSessionMirror::markSinglePermissionConsumed(qint64, const QString&) {}

void UploaderSessionMirror::discardAskUserQuestionPermission(const QString&, std::optional<qint64>,
                                                             const std::optional<QString>&)
{
}

void UploaderSessionMirror::consumeOlderPermissionBatchRows(const QString&, double) {}

void UploaderSessionMirror::fetchPendingPermissionRows(double,
                                                       std::function<void(const QList<PendingPermissionRow>&)> answer)
{
    answer({});
}

void UploaderSessionMirror::hasPendingRemotePermission(const PermissionInfo&, std::function<void(bool)> answer)
{
    answer(false);
}

void UploaderSessionMirror::pushLiveActivityActive(const QString& sessionId)
{
    if (m_uploader)
        (void)m_uploader->pushLiveActivityForSession(sessionId);
}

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

void UploaderSessionMirror::enqueueLiveStatus(const QString& sessionId, const QString& state,
                                              const std::optional<ConversationReader::ConversationInfo>& conversation)
{
    if (m_uploader)
        (void)m_uploader->enqueueLiveStatus({.sessionId = sessionId,
                                             .state = state,
                                             .inputTokens = conversation ? conversation->inputTokens : 0,
                                             .outputTokens = conversation ? conversation->outputTokens : 0});
}

void UploaderSessionMirror::emitPermissionRequestEvent(const QString& sessionId, const QString& requestId,
                                                       const QString& tool, const QString& description)
{
    if (m_eventEmitter)
        m_eventEmitter->emitPermissionRequest(sessionId, requestId, tool, description);
}
