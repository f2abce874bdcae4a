#pragma once

#include "ui/IslandActions.h"

/// What the island's answer buttons reach while the app has no route to the agents' question
/// prompts: each answer is logged and reported handled at once, so that its card becomes
/// clickable again and the agent's own prompt stays the way to answer.
class UnwiredQuestionAnswering final : public QuestionAnswering {
public:
    void answer(const PermissionInfo& question, const QString& answer, bool finishesQuestion,
                std::function<void()> finished) override;
};
