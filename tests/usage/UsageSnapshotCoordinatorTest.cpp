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
    UsageSnapshotCoordinatorTest()
    {
        coordinator.resetForTesting();
        coordinator.setNowForTesting([this] { return now; });
        coordinator.setGatherForTesting([this]() -> QCoro::Task<Usage> {
            ++gatherings;
            QTimer timer;
            timer.start(20);
            co_await timer;  // a gathering takes a while; requests arrive meanwhile
            co_return Usage{{"claude", {.agent = "claude", .sessionPct = gatherings}},
                            {"gemini", {.agent = "gemini"}}};
        });
    }
    ~UsageSnapshotCoordinatorTest() override { coordinator.resetForTesting(); }

    Usage snapshot(bool includeGemini) { return QCoro::waitFor(coordinator.snapshot(includeGemini)); }

    UsageSnapshotCoordinator& coordinator = UsageSnapshotCoordinator::shared();
    QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    int gatherings = 0;
};

TEST_F(UsageSnapshotCoordinatorTest, SnapshotIsReusedForFifteenSeconds)
{
    EXPECT_EQ(snapshot(true).keys(), (QStringList{"claude", "gemini"}));
    now = now.addSecs(5);
    EXPECT_EQ(snapshot(false).keys(), QStringList{"claude"});
    EXPECT_EQ(gatherings, 1);
    now = now.addSecs(10);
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
    FakeClock clock;
    int answered = 0;
    const auto ask = [&]() -> QCoro::Task<> {
        (void)co_await coordinator.snapshot(false);
        ++answered;
    };

    auto hold = coordinator.holdGatherings(clock, 10s);
    ask();
    processEventsFor(50ms);
    EXPECT_EQ(gatherings, 0);
    hold.reset();
    ASSERT_TRUE(waitUntil([&] { return answered == 1; }));
    EXPECT_EQ(gatherings, 1);

    // A hold that is never dropped still ends at its ceiling; one replaced ends nothing.
    now = now.addSecs(60);
    auto replaced = coordinator.holdGatherings(clock, 1s);
    hold = coordinator.holdGatherings(clock, 10s);
    ask();
    replaced.reset();
    clock.advance(9s);
    processEventsFor(50ms);
    EXPECT_EQ(gatherings, 1);
    clock.advance(1s);
    ASSERT_TRUE(waitUntil([&] { return answered == 2; }));
    EXPECT_EQ(gatherings, 2);
}

TEST_F(UsageSnapshotCoordinatorTest, AProviderGoneBeforeItsGatheringAnswersIsLeftAlone)
{
    using namespace std::chrono_literals;
    FakeClock clock;
    auto hold = coordinator.holdGatherings(clock, 10s);
    auto provider = std::make_unique<UsageDataProvider>();
    (void)provider->refreshUsage();
    provider.reset();
    hold.reset();
    ASSERT_TRUE(waitUntil([&] { return gatherings == 1; }));
    processEventsFor(100ms);  // the gathering answers the refresh whose provider is gone
}

TEST_F(UsageSnapshotCoordinatorTest, RefreshPublishesEvenAnEmptySnapshot)
{
    coordinator.setGatherForTesting([]() -> QCoro::Task<Usage> { co_return Usage{}; });
    UsageDataProvider provider;
    QCoro::waitFor(provider.refreshUsage());
    EXPECT_TRUE(provider.usageByAgent().isEmpty());
    EXPECT_TRUE(provider.lastRefresh());
}

}  // namespace
