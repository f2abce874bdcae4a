#include "app/TerminalQuestionAnswering.h"

#include "backend/BackendMirror.h"
#include "session/IslandViewModel.h"
#include "session/SessionTypes.h"

#include <QPointer>

namespace {

QCoro::Task<> deliverAnswer(QPointer<BackendMirror> uploader, QPointer<IslandViewModel> model, PermissionInfo question,
                            QString answer, bool finishesQuestion, std::optional<QString> projectPath,
                            std::function<void(bool)> finished)
{
    const bool delivered = co_await uploader->sendLocalTerminalInput(
        question.sessionId, answer, projectPath, ConversationReader::AgentTypes::rawValue(question.agentType));
    if (delivered && finishesQuestion && model)
        model->removeAnsweredQuestion(question);
    finished(delivered);
}

}  // namespace

TerminalQuestionAnswering::TerminalQuestionAnswering(IslandViewModel& model,
                                                     std::function<BackendMirror*()> uploader)
    : m_model(model), m_uploader(std::move(uploader))
{
}

void TerminalQuestionAnswering::answer(const PermissionInfo& question, const QString& answer, bool finishesQuestion,
                                       std::function<void(bool)> finished)
{
    BackendMirror* uploader = m_uploader ? m_uploader() : nullptr;
    if (!uploader) {
        finished(false);
        return;
    }
    std::optional<QString> projectPath;
    for (const ConversationReader::ConversationInfo& conversation : m_model.conversations())
        if (conversation.sessionId == question.sessionId) {
            projectPath = conversation.projectPath;
            break;
        }
    (void)deliverAnswer(uploader, &m_model, question, answer, finishesQuestion, projectPath, std::move(finished));
}
