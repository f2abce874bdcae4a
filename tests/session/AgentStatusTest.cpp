/*
 * Checks how long an agent stays in the status table after a done, and that dones are counted as
 * tasks. Updates go in through the model and are read back from its table, while a signal counter
 * shows when the table reports a change. The delayed removal hangs on the fixture's clock, so it
 * happens only as a test advances it.
 */
#include "SessionModelFixture.h"
#include "session/AgentStatusTable.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

class AgentStatusTest : public SessionModelTest {
protected:
    void SetUp() override
    {
        // Has to come first: the connection below needs the model.
        SessionModelTest::SetUp();
        QObject::connect(&model->agentStatus(), &AgentStatusTable::statusesChanged, [this] { ++changes; });
    }

    void apply(Agent agent, AgentStatus status)
    {
        model->applyStatusUpdate({.agentName = agent,
                                  .sessionId = QStringLiteral("s"),
                                  .status = status,
                                  .details = std::nullopt,
                                  .characterStyle = std::nullopt,
                                  .updatedAt = clock->now()});
    }

    // Empty when the agent has no entry, which keeps having left the table apart from every status
    // value.
    [[nodiscard]] std::optional<AgentStatus> status(Agent agent) const
    {
        const auto& statuses = model->agentStatus().statuses();
        const auto found = statuses.find(agent);
        return found == statuses.end() ? std::nullopt : std::optional(found->second);
    }

    int changes = 0;
};

TEST_F(AgentStatusTest, ADoneAgentLeavesTheTableTenSecondsAfterItsDoneAndEachDoneCountsATask)
{
    apply(Agent::claude, AgentStatus::running);
    apply(Agent::codex, AgentStatus::running);
    apply(Agent::claude, AgentStatus::done);
    EXPECT_EQ(model->agentStatus().totalSessionCount(), 1);
    clock->advance(5s);
    apply(Agent::claude, AgentStatus::done);
    EXPECT_EQ(model->agentStatus().totalSessionCount(), 2) << "every done counts, also after a done";

    // Five seconds have passed since the first done, so this stops one millisecond short of its
    // linger: 5 s + 4.999 s with a linger of ten.
    clock->advance(AgentStatusTable::doneLinger - 5s - 1ms);
    EXPECT_EQ(status(Agent::claude), AgentStatus::done);
    // From here the counter covers the removal alone, without the updates above.
    changes = 0;
    clock->advance(1ms);
    EXPECT_EQ(status(Agent::claude), std::nullopt) << "the first done's follow-up; a later done does not postpone it";
    EXPECT_EQ(status(Agent::codex), AgentStatus::running) << "only the finished agent leaves";
    EXPECT_EQ(changes, 1);
    // The second done came five seconds after the first, so its own follow-up falls due within
    // this step.
    clock->advance(10s);
    EXPECT_EQ(changes, 1) << "the second follow-up finds the entry gone";
    EXPECT_EQ(clock->activeTimers(), 0);
}

TEST_F(AgentStatusTest, AStatusAfterDoneKeepsTheAgentInTheTable)
{
    apply(Agent::gemini, AgentStatus::done);
    clock->advance(3s);
    apply(Agent::gemini, AgentStatus::running);
    const QDateTime started = clock->now();
    // Three updates at one instant: the done still counts as a task, which with gemini's makes
    // two, but blocked is what the follow-up finds.
    apply(Agent::opencode, AgentStatus::done);
    apply(Agent::opencode, AgentStatus::idle);
    apply(Agent::opencode, AgentStatus::blocked);

    clock->advance(AgentStatusTable::doneLinger);
    EXPECT_EQ(status(Agent::gemini), AgentStatus::running);
    EXPECT_EQ(model->agentStatus().startTimes().at(Agent::gemini), started);
    EXPECT_EQ(status(Agent::opencode), AgentStatus::blocked);
    EXPECT_EQ(model->agentStatus().totalSessionCount(), 2);
}

TEST_F(AgentStatusTest, NoFollowUpRunsOnceTheModelIsGone)
{
    apply(Agent::claude, AgentStatus::done);
    // Destroys the model while a follow-up is pending; the clock then passes the moment it was
    // due.
    model.reset();
    clock->advance(AgentStatusTable::doneLinger);
    EXPECT_EQ(clock->activeTimers(), 0);
}

}  // namespace
