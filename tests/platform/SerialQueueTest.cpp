#include "platform/SerialQueue.h"
#include "support/EventLoop.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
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

TEST(SerialQueueTest, SyncWaitsAndDelayedWorkRunsLater)
{
    SerialQueue queue(QStringLiteral("vestibrook.test"));
    std::atomic<int> value = 0;
    queue.asyncAfter(50ms, [&] { value = 2; });
    queue.sync([&] { value = 1; });
    EXPECT_EQ(value, 1);
    EXPECT_TRUE(waitUntil([&] { return value == 2; }));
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

TEST(SerialQueueTest, RunAndWaitRunsOnTheMainThreadBeforeAnswering)
{
    SerialQueue queue(QStringLiteral("vestibrook.test"));
    std::atomic<int> answer = -1;
    bool ranOnMain = false;
    queue.async([&] { answer = MainQueue::runAndWait([&] { ranOnMain = MainQueue::isCurrent(); }) ? 1 : 0; });
    ASSERT_TRUE(waitUntil([&] { return answer != -1; }));
    EXPECT_EQ(answer, 1);
    EXPECT_TRUE(ranOnMain);
}

// After the main loop ends, the main thread runs destructors that may wait for other threads;
// a call waiting for the main thread then must give up rather than hang the quit.
TEST(SerialQueueDeathTest, ACallAfterTheMainLoopEndedGivesUpWithoutRunning)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            (void)MainQueue::runAndWait([] {});
            QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
            QCoreApplication::exec();
            std::atomic<bool> ran = false;
            auto answer = std::async(std::launch::async, [&] { return MainQueue::runAndWait([&] { ran = true; }); });
            if (answer.wait_for(5s) != std::future_status::ready)
                std::_Exit(2);
            std::_Exit(!answer.get() && !ran ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
