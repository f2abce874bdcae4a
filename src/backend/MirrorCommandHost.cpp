#include "backend/MirrorCommandHost.h"

#include "backend/BackendMirror.h"

MirrorCommandHost::MirrorCommandHost(BackendMirror& mirror) : m_mirror(mirror) {}

void MirrorCommandHost::persistProjectPath(const QString& sessionId, const std::optional<QString>& path,
                                           const std::optional<QString>& agentType)
{
    m_mirror.schedulePersistSessionProjectPath(sessionId, path, agentType);
}

void MirrorCommandHost::recordDispatchedCommand(const QString& sessionId, const QString& commandId,
                                                const QString& prompt)
{
    m_mirror.recordDispatchedCommand(sessionId, commandId, prompt);
}

QCoro::Task<> MirrorCommandHost::mirrorSession(ConversationReader::ConversationInfo conversation)
{
    return m_mirror.syncSessionImmediately(std::move(conversation));
}

QCoro::Task<> MirrorCommandHost::completeInlinePrompt(QString sessionId, std::optional<QString> folder,
                                                      std::optional<ConversationReader::ConversationInfo> conversation)
{
    return m_mirror.markInlineRemotePromptCompleted(std::move(sessionId), std::move(folder), std::move(conversation));
}
