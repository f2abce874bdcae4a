/*
 * Sends an answer through the uploader in a coroutine that nobody awaits and reports the outcome
 * by callback. `answer` fetches the current uploader and the session's project path, then
 * `deliverAnswer` waits for the delivery and may remove the question's card.
 */
#include "app/TerminalQuestionAnswering.h"

#include "backend/BackendMirror.h"
#include "platform/SoftAssert.h"
#include "session/PermissionBoard.h"
#include "session/QuestionCards.h"
#include "session/SessionStore.h"
#include "session/SessionTypes.h"

#include <QPointer>

namespace {

// Takes its parameters by value, because it goes on after `answer` has returned and references to
// the caller's arguments could dangle.
QCoro::Task<> deliverAnswer(QPointer<BackendMirror> uploader, QPointer<PermissionBoard> board, PermissionInfo question,
                            QString answer, bool finishesQuestion, std::optional<QString> projectPath,
                            std::function<void(bool)> finished)
{
    const bool delivered = co_await uploader->sendLocalTerminalInput(
        question.sessionId, answer, projectPath, ConversationReader::AgentTypes::rawValue(question.agentType));
    // The board may be destroyed during the wait, which is why it is held by QPointer and tested
    // afterwards.
    if (delivered && finishesQuestion && board)
        board->questions().remove(question);
    finished(delivered);
}

}  // namespace

TerminalQuestionAnswering::TerminalQuestionAnswering(const SessionStore& store, PermissionBoard& board,
                                                     std::function<BackendMirror*()> uploader)
    : m_store(store), m_board(board), m_uploader(std::move(uploader))
{
    VB_ASSERT(m_uploader, m_uploader = [] { return static_cast<BackendMirror*>(nullptr); });
}

void TerminalQuestionAnswering::answer(const PermissionInfo& question, const QString& answer, bool finishesQuestion,
                                       std::function<void(bool)> finished)
{
    BackendMirror* uploader = m_uploader();
    if (!uploader) {
        finished(false);
        return;
    }
    std::optional<QString> projectPath;
    // The first published conversation of the session gives the path; without a match it stays
    // nullopt and the answer is still sent.
    for (const ConversationReader::ConversationInfo& conversation : m_store.published())
        if (conversation.sessionId == question.sessionId) {
            projectPath = conversation.projectPath;
            break;
        }
    (void)deliverAnswer(uploader, &m_board, question, answer, finishesQuestion, projectPath, std::move(finished));
}
