#include "platform/SerialQueue.h"
#include "support/EventLoop.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;

TEST(SerialQueueTest, RunsWorkInOrderOffTheMainThread)
{
    std::vector<int> order;
    std::atomic<bool> offMain = true;
    {
        SerialQueue queue(QStringLiteral("vestibrook.test"));
        for (int i = 0; i < 100; ++i) {
            queue.async([&, i] {
                if (MainQueue::isCurrent() || !queue.isCurrent())
                    offMain = false;
                order.push_back(i);
            });
        }
    }  // the destructor runs what was submitted
    ASSERT_EQ(order.size(), 100u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_TRUE(offMain);
}

TEST(SerialQueueTest, SyncWaitsForTheQueueAndNests)
{
    SerialQueue queue(QStringLiteral("vestibrook.test"));
    std::atomic<int> value = 0;
    queue.async([&] { value = 2; });
    queue.sync([&] { value = value * 10 + 1; });
    EXPECT_EQ(value, 21);
    int nested = 0;
    queue.sync([&] { queue.sync([&] { nested = 7; }); });
    EXPECT_EQ(nested, 7);
}

TEST(SerialQueueTest, MainQueuePostRunsOnTheMainThread)
{
    SerialQueue queue(QStringLiteral("vestibrook.test"));
    std::atomic<bool> ranOnMain = false;
    queue.async([&] { MainQueue::post([&] { ranOnMain = MainQueue::isCurrent(); }); });
    EXPECT_TRUE(waitUntil([&] { return ranOnMain.load(); }));
}

// After the main loop ends, the main thread runs destructors that may wait for other threads;
// a call waiting for the main thread then must give up at once rather than hold up the quit.
TEST(MainQueueCallWithinDeathTest, ACallAfterTheMainLoopEndedGivesUpWithoutRunning)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto before = std::async(std::launch::async, [] { return MainQueue::callWithin(5s, [] {}); });
            while (before.wait_for(10ms) != std::future_status::ready)
                QCoreApplication::processEvents();
            QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
            QCoreApplication::exec();
            std::atomic<bool> ran = false;
            auto answer = std::async(std::launch::async, [&] { return MainQueue::callWithin(60s, [&] { ran = true; }); });
            if (answer.wait_for(5s) != std::future_status::ready)
                std::_Exit(2);
            std::_Exit(before.get() && !answer.get() && !ran ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MainQueueCallWithinTest, AnswersWithWhatTheMainThreadComputed)
{
    auto answer = std::async(std::launch::async, [] {
        const std::optional<bool> onMain = MainQueue::callWithin(5s, [] { return MainQueue::isCurrent(); });
        const bool voidRan = MainQueue::callWithin(5s, [] {});
        const std::optional<QString> fromTask = MainQueue::awaitWithin<QString>(5s, []() -> QCoro::Task<QString> {
            co_await QCoro::sleepFor(10ms);
            co_return MainQueue::isCurrent() ? QStringLiteral("main") : QStringLiteral("elsewhere");
        });
        return std::tuple(onMain, voidRan, fromTask);
    });
    ASSERT_TRUE(waitUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    const auto [onMain, voidRan, fromTask] = answer.get();
    EXPECT_EQ(onMain, std::optional(true));
    EXPECT_TRUE(voidRan);
    EXPECT_EQ(fromTask, std::optional(QStringLiteral("main")));
}

// Waiting on the main thread for the main thread would never end.
TEST(MainQueueCallWithinTest, RefusesOnTheMainThreadWithoutRunning)
{
    auto ran = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(MainQueue::callWithin(1s, [ran] { return ran->exchange(true); }), std::nullopt);
    EXPECT_FALSE(MainQueue::awaitWithin<int>(1s, [ran]() -> QCoro::Task<int> {
                     ran->store(true);
                     co_return 1;
                 }).has_value());
    processEventsFor(50ms);
    EXPECT_FALSE(*ran);
}

TEST(MainQueueCallWithinTest, AWorkNotBegunByTheLimitNeverRuns)
{
    auto ran = std::make_shared<std::atomic<bool>>(false);
    // The main thread does not run its loop until the caller has given up.
    auto answer = std::async(std::launch::async, [ran] { return MainQueue::callWithin(50ms, [ran] { *ran = true; }); });
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(answer.get());
    processEventsFor(50ms);
    EXPECT_FALSE(*ran);
}

// An answer of nothing means the work never ran: one begun in time is waited for to its end.
TEST(MainQueueCallWithinTest, AWorkBegunInTimeAnswersEvenPastTheLimit)
{
    auto answer = std::async(std::launch::async, [] {
        return MainQueue::callWithin(50ms, [] {
            std::this_thread::sleep_for(200ms);
            return 7;
        });
    });
    ASSERT_TRUE(waitUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(answer.get(), std::optional(7));
}

// A task outlives the caller that gave up on it; it finishes into state of its own.
TEST(MainQueueCallWithinTest, ATaskStillRunningAtTheLimitEndsAfterItsCallerLeft)
{
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto answer = std::async(std::launch::async, [finished] {
        return MainQueue::awaitWithin<QByteArray>(50ms, [finished]() -> QCoro::Task<QByteArray> {
            co_await QCoro::sleepFor(300ms);
            *finished = true;
            co_return QByteArray(4096, 'x');
        });
    });
    ASSERT_TRUE(waitUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(answer.get(), std::nullopt);
    EXPECT_TRUE(waitUntil([&] { return finished->load(); }));
}

// The quit ends a long wait at once, and the work that was still queued never runs.
TEST(MainQueueCallWithinDeathTest, TheApplicationQuittingEndsTheWait)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atomic<bool> ran = false;
            std::future<bool> answer;
            QTimer::singleShot(0, [&] {
                answer = std::async(std::launch::async, [&] { return MainQueue::callWithin(60s, [&] { ran = true; }); });
                std::this_thread::sleep_for(200ms);  // the worker queues its call behind this one
                QCoreApplication::quit();
            });
            QCoreApplication::exec();
            if (answer.wait_for(5s) != std::future_status::ready)
                std::_Exit(2);
            std::_Exit(!answer.get() && !ran ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
