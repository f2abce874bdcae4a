/*
 * Joins two host interfaces in one object, so that deliveries and terminal commands reach the
 * mirror without knowing its private type.
 */
#pragma once

#include "backend/PromptDeliveryJob.h"
#include "backend/TerminalCommands.h"

struct BackendMirrorPrivate;

/// The mirror's side of the prompt deliveries and terminal commands it starts.
class MirrorCommandHost final : public PromptDeliveryHost, public TerminalCommands::Host {
public:
    explicit MirrorCommandHost(BackendMirrorPrivate& mirror);

    void persistProjectPath(const QString& sessionId, const std::optional<QString>& path,
                            const std::optional<QString>& agentType) override;
    void recordDispatchedCommand(const QString& sessionId, const QString& commandId, const QString& prompt) override;
    QCoro::Task<> mirrorSession(ConversationReader::ConversationInfo conversation) override;
    QCoro::Task<> completeInlinePrompt(QString sessionId, std::optional<QString> folder,
                                       std::optional<ConversationReader::ConversationInfo> conversation) override;

private:
    // Borrowed, not owned: the mirror must outlive this object, as the calls use it without a
    // check.
    BackendMirrorPrivate& m_mirror;
};
