/*
 * Passes the callbacks of running prompt deliveries and terminal commands on to the mirror's own
 * parts. Recording a command happens within the call, storing a project path is queued for later,
 * and the other two return a task for the caller to await.
 */
#include "backend/MirrorCommandHost.h"

#include "backend/BackendMirrorPrivate.h"
#include "backend/SessionRowsSync.h"

MirrorCommandHost::MirrorCommandHost(BackendMirrorPrivate& mirror) : m_mirror(mirror) {}

// Returns before the path is stored, and the caller learns no outcome. The closure refers to the
// mirror rather than to this host, and copies the strings because the arguments may be gone when
// it runs.
void MirrorCommandHost::persistProjectPath(const QString& sessionId, const std::optional<QString>& path,
                                           const std::optional<QString>& agentType)
{
    // In a task of its own, dropped when the mirror is gone.
    QMetaObject::invokeMethod(
        &m_mirror.q,
        [&mirror = m_mirror, sessionId, path, agentType] {
            (void)mirror.m_sessionRowsSync->persistProjectPath(sessionId, path, agentType);
        },
        Qt::QueuedConnection);
}

void MirrorCommandHost::recordDispatchedCommand(const QString& sessionId, const QString& commandId,
                                                const QString& prompt)
{
    m_mirror.m_dispatchedCommands.record(sessionId, commandId, prompt);
}

// Not a coroutine itself: awaiting the returned task awaits the mirror's sync directly.
QCoro::Task<> MirrorCommandHost::mirrorSession(ConversationReader::ConversationInfo conversation)
{
    return m_mirror.q.syncSessionImmediately(std::move(conversation));
}

QCoro::Task<> MirrorCommandHost::completeInlinePrompt(QString sessionId, std::optional<QString> folder,
                                                      std::optional<ConversationReader::ConversationInfo> conversation)
{
    return m_mirror.m_sessionRowsSync->markInlineRemotePromptCompleted(std::move(sessionId), std::move(folder),
                                                                       std::move(conversation));
}
