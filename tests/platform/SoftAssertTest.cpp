/*
 * Runs a main-thread assertion on a worker thread and checks both outcomes: with fatal off, the
 * failure is logged and the fallback returned; with fatal on, the process dies.
 */
#include "platform/SoftAssert.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

bool mainThreadWork()
{
    VB_ASSERT_MAIN_THREAD(return false);
    return true;
}

bool workOffTheMainThread()
{
    // Starts as true, so a false result can only come from the assertion's fallback.
    bool done = true;
    std::thread([&] { done = mainThreadWork(); }).join();
    return done;
}

TEST(SoftAssert, OutsideTestsAFailureIsLoggedAndTheFallbackTaken)
{
    EXPECT_TRUE(mainThreadWork());
    LogCapture log;
    SoftAssert::setFatal(false);
    const bool done = workOffTheMainThread();
    SoftAssert::setFatal(true);
    EXPECT_FALSE(done);
    EXPECT_TRUE(log.contains(QStringLiteral("[SoftAssert] \"MainQueue::isCurrent()\" in ")));
}

TEST(SoftAssertDeathTest, TestsMakeAFailureFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(workOffTheMainThread(), "SOFT ASSERT: \"MainQueue::isCurrent\\(\\)\"");
}

}  // namespace
