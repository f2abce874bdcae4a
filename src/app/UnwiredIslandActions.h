#pragma once

#include "ui/IslandActions.h"

/// What the island's decision and answer buttons reach while the app has no route to the
/// agents' prompts: each click is logged and reported handled at once, so that its card
/// becomes clickable again and the agent's own prompt stays the way to answer.
class UnwiredIslandActions final : public PermissionDecisions, public QuestionAnswering {
public:
    void submit(const PermissionInfo& request, const QString& optionKey, std::function<void()> finished) override;
    void answer(const PermissionInfo& question, const QString& answer, bool finishesQuestion,
                std::function<void()> finished) override;
};
