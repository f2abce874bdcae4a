#include "app/TerminalQuestionAnswering.h"

#include "backend/SupabaseUploader.h"
#include "session/IslandViewModel.h"
#include "session/SessionTypes.h"

#include <QPointer>

namespace {

QCoro::Task<> deliverAnswer(QPointer<SupabaseUploader> uploader, QString sessionId, QString answer,
                            std::optional<QString> projectPath, QString agentName, std::function<void()> finished)
{
    (void)co_await uploader->sendLocalTerminalInput(sessionId, answer, projectPath, agentName);
    finished();
}

}  // namespace

TerminalQuestionAnswering::TerminalQuestionAnswering(IslandViewModel& model,
                                                     std::function<SupabaseUploader*()> uploader)
    : m_model(model), m_uploader(std::move(uploader))
{
}

// The card leaves with the question itself: the agent's tool-end hook takes it out of the
// model, whether the answer was the last one or not.
void TerminalQuestionAnswering::answer(const PermissionInfo& question, const QString& answer,
                                       bool /*finishesQuestion*/, std::function<void()> finished)
{
    SupabaseUploader* uploader = m_uploader ? m_uploader() : nullptr;
    if (!uploader) {
        finished();
        return;
    }
    std::optional<QString> projectPath;
    for (const ConversationReader::ConversationInfo& conversation : m_model.conversations())
        if (conversation.sessionId == question.sessionId) {
            projectPath = conversation.projectPath;
            break;
        }
    (void)deliverAnswer(uploader, question.sessionId, answer, projectPath,
                        ConversationReader::AgentTypes::rawValue(question.agentType), std::move(finished));
}
