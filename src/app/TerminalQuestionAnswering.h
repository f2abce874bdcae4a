#pragma once

#include "ui/IslandActions.h"

#include <functional>

class BackendMirror;
class PermissionBoard;
class SessionStore;

/// The island's answers to agents' questions, handed to the uploader's local terminal input,
/// which types them into the agent's terminal where the question shows and checks that the
/// question moved on. A delivered answer that finishes the question takes its card out of the
/// model at once; a failed one leaves it for another try. Before the uploader exists an answer
/// is not delivered. `finished` runs on the main thread once the delivery is over, with its outcome.
class TerminalQuestionAnswering final : public QuestionAnswering {
public:
    /// `uploader` (required) answers the uploader of the moment (none before the services start).
    TerminalQuestionAnswering(const SessionStore& store, PermissionBoard& board, std::function<BackendMirror*()> uploader);

    void answer(const PermissionInfo& question, const QString& answer, bool finishesQuestion,
                std::function<void(bool delivered)> finished) override;

private:
    const SessionStore& m_store;
    PermissionBoard& m_board;
    std::function<BackendMirror*()> m_uploader;
};
