#include "usage/UsageDataProvider.h"
#include "usage/UsageSnapshotCoordinator.h"

#include "support/EventLoop.h"
#include "support/FakeClock.h"

#include <QCoroTimer>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

using Usage = UsageSnapshotCoordinator::Usage;

class UsageSnapshotCoordinatorTest : public ::testing::Test {
protected:
    Usage snapshot(bool includeGemini) { return QCoro::waitFor(coordinator.snapshot(includeGemini)); }

    // A gathering takes a while; requests arrive meanwhile.
    QCoro::Task<Usage> gatherSlowly()
    {
        ++gatherings;
        QTimer timer;
        timer.start(20);
        co_await timer;
        co_return Usage{{"claude", {.agent = "claude", .sessionPct = gatherings}}, {"gemini", {.agent = "gemini"}}};
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    int gatherings = 0;
    UsageSnapshotCoordinator coordinator{[this] { return gatherSlowly(); }, clock};
};

TEST_F(UsageSnapshotCoordinatorTest, SnapshotIsReusedForFifteenSeconds)
{
    using namespace std::chrono_literals;
    EXPECT_EQ(snapshot(true).keys(), (QStringList{"claude", "gemini"}));
    clock->advance(5s);
    EXPECT_EQ(snapshot(false).keys(), QStringList{"claude"});
    EXPECT_EQ(gatherings, 1);
    clock->advance(10s);
    EXPECT_EQ(snapshot(true).value("claude").sessionPct, 2);
}

TEST_F(UsageSnapshotCoordinatorTest, RequestsDuringAGatheringJoinIt)
{
    QList<Usage> results;
    auto first = [&]() -> QCoro::Task<> { results << co_await coordinator.snapshot(false); };
    auto second = [&]() -> QCoro::Task<> { results << co_await coordinator.snapshot(true); };
    first();
    second();
    ASSERT_TRUE(waitUntil([&] { return results.size() == 2; }));
    EXPECT_EQ(gatherings, 1);
    EXPECT_EQ(results[0].keys(), QStringList{"claude"});
    EXPECT_EQ(results[1].keys(), (QStringList{"claude", "gemini"}));
}

TEST_F(UsageSnapshotCoordinatorTest, AHoldKeepsGatheringsWaitingUntilItEndsOrItsCeilingPasses)
{
    using namespace std::chrono_literals;
    int answered = 0;
    const auto ask = [&]() -> QCoro::Task<> {
        (void)co_await coordinator.snapshot(false);
        ++answered;
    };

    auto hold = coordinator.holdGatherings(10s);
    ask();
    processEventsFor(50ms);
    EXPECT_EQ(gatherings, 0);
    hold.reset();
    ASSERT_TRUE(waitUntil([&] { return answered == 1; }));
    EXPECT_EQ(gatherings, 1);

    // A hold that is never dropped still ends at its ceiling; one replaced ends nothing.
    clock->advance(60s);
    auto replaced = coordinator.holdGatherings(1s);
    hold = coordinator.holdGatherings(10s);
    ask();
    replaced.reset();
    clock->advance(9s);
    processEventsFor(50ms);
    EXPECT_EQ(gatherings, 1);
    clock->advance(1s);
    ASSERT_TRUE(waitUntil([&] { return answered == 2; }));
    EXPECT_EQ(gatherings, 2);
}

TEST_F(UsageSnapshotCoordinatorTest, AProviderGoneBeforeItsGatheringAnswersIsLeftAlone)
{
    using namespace std::chrono_literals;
    auto hold = coordinator.holdGatherings(10s);
    auto provider = std::make_unique<UsageDataProvider>(coordinator);
    (void)provider->refreshUsage();
    provider.reset();
    hold.reset();
    ASSERT_TRUE(waitUntil([&] { return gatherings == 1; }));
    processEventsFor(100ms);  // the gathering answers the refresh whose provider is gone
}

// The controller that owns a coordinator may go while a gathering or a hold keeps a request waiting.
TEST_F(UsageSnapshotCoordinatorTest, ACoordinatorGoneBeforeItsSnapshotAnswersIsLeftAlone)
{
    using namespace std::chrono_literals;
    std::optional<Usage> gathered, held;
    const auto ask = [](UsageSnapshotCoordinator& from, std::optional<Usage>& answer) -> QCoro::Task<> {
        answer = co_await from.snapshot(true);
    };

    auto gathering = std::make_unique<UsageSnapshotCoordinator>([this] { return gatherSlowly(); }, clock);
    ask(*gathering, gathered);
    gathering.reset();
    ASSERT_TRUE(waitUntil([&] { return gathered.has_value(); }));
    EXPECT_EQ(gathered->value("claude").sessionPct, 1) << "the gathering still answers the one who asked";

    auto holding = std::make_unique<UsageSnapshotCoordinator>([this] { return gatherSlowly(); }, clock);
    auto hold = holding->holdGatherings(10s);
    ask(*holding, held);
    holding.reset();
    hold.reset();
    ASSERT_TRUE(waitUntil([&] { return held.has_value(); }));
    EXPECT_TRUE(held->isEmpty());
    EXPECT_EQ(gatherings, 1) << "nothing is gathered for a coordinator that is gone";
}

TEST_F(UsageSnapshotCoordinatorTest, RefreshPublishesEvenAnEmptySnapshot)
{
    UsageSnapshotCoordinator empty([]() -> QCoro::Task<Usage> { co_return Usage{}; }, clock);
    UsageDataProvider provider(empty);
    QCoro::waitFor(provider.refreshUsage());
    EXPECT_TRUE(provider.usageByAgent().isEmpty());
    EXPECT_TRUE(provider.lastRefresh());
}

}  // namespace
