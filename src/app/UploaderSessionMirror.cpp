#include "app/UploaderSessionMirror.h"

#include "backend/SupabaseUploader.h"

UploaderSessionMirror::UploaderSessionMirror(SupabaseUploader& uploader) : m_uploader(&uploader) {}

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

void UploaderSessionMirror::syncFinishedTurn(const ConversationReader::ConversationInfo& /*turn*/,
                                             const ConversationReader::ConversationInfo& session)
{
    // later: the finished turn's rows go first, once the turns sync exists.
    if (m_uploader)
        (void)m_uploader->syncSessionImmediately(session);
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

// later: the history backfill and the permission bridge answer the calls below; until then the
// session model's calls change nothing in the backend.

void UploaderSessionMirror::backfillSessionHistory(const QList<ConversationReader::ConversationInfo>&) {}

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

void UploaderSessionMirror::pushLiveActivityActive(const QString&) {}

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

void UploaderSessionMirror::emitPermissionRequestEvent(const QString&, const QString&, const QString&, const QString&)
{
}
