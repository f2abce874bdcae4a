#pragma once

#include "ui/IslandActions.h"

#include <functional>
#include <memory>

class IslandViewModel;
class TerminalInputDriver;
struct TerminalInputTarget;

/// The island's answers to agents' questions, typed into the agent's terminal: the screen is
/// read first and a terminal that shows neither a parsed question nor the question's text gets
/// nothing; the keys are planned for what it shows, typed only while the agent still owns the
/// terminal, and a final answer is watched until the question moves on. The blocking work runs
/// off the main thread; `finished` runs on the main thread.
class TerminalQuestionAnswering final : public QuestionAnswering {
public:
    TerminalQuestionAnswering(IslandViewModel& model, std::shared_ptr<TerminalInputDriver> driver,
                              std::function<void(std::function<void()>)> runInBackground);

    void answer(const PermissionInfo& question, const QString& answer, bool finishesQuestion,
                std::function<void()> finished) override;

    /// One answer, start to end, on the calling thread (never the main thread).
    static void deliver(TerminalInputDriver& driver, const TerminalInputTarget& target, const QString& agentName,
                        const QString& questionText, const QString& command, bool verify);

private:
    IslandViewModel& m_model;
    std::shared_ptr<TerminalInputDriver> m_driver;
    std::function<void(std::function<void()>)> m_runInBackground;
};
