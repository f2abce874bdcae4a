/*
 * Checks that LogindPowerAssertions never holds up its caller, whether the bus is missing or
 * logind stays silent. create() gives a status and an id, release() takes the id back, and a
 * captured log shows how often the user is told of a failure.
 */
#include "platform/PowerAssertions.h"
#include "support/EventLoop.h"
#include "support/LogCapture.h"
#include "support/SilentDBusService.h"
#include "support/TempHome.h"

#include <QElapsedTimer>

using namespace std::chrono_literals;

namespace {

using PowerAssertionsTest = TempHomeTest;

TEST_F(PowerAssertionsTest, WithoutABusEveryAssertionFailsQuicklyWithOneLogLine)
{
    LogCapture log;
    QElapsedTimer elapsed;
    elapsed.start();
    // Nothing listens at this path, so connecting fails. The time measured covers the constructor
    // and all three create() calls.
    LogindPowerAssertions assertions(QStringLiteral("unix:path=") + tempHome.temp() + QStringLiteral("/no-bus"));
    for (const char* type : {"NetworkClientActive", "PreventUserIdleSystemSleep", "PreventSystemSleep"}) {
        const auto created = assertions.create(QLatin1String(type), 255, QStringLiteral("test"));
        EXPECT_EQ(created.status, PowerAssertions::kUnsupported);
    }
    EXPECT_LT(elapsed.elapsed(), 2000);
    // Three assertions failed, but the missing bus is reported once and not per assertion.
    EXPECT_EQ(log.lines().filter(QStringLiteral("[PowerAssertions]")).size(), 1);
    EXPECT_EQ(assertions.release(1), PowerAssertions::kNotFound);
}

// logind is asked without waiting: a hung logind neither holds up the caller nor keeps an
// assertion released before it answered.
TEST_F(PowerAssertionsTest, AnAssertionIsHandedOutAtOnceAndMayBeReleasedBeforeLogindAnswers)
{
    SilentDBusService logind(QStringLiteral("org.freedesktop.login1"));
    ASSERT_TRUE(logind.start());
    LogCapture log;
    LogindPowerAssertions assertions(logind.address());
    QElapsedTimer elapsed;
    elapsed.start();
    const auto created = assertions.create(QStringLiteral("PreventSystemSleep"), 255, QStringLiteral("test"));
    EXPECT_LT(elapsed.elapsed(), 1000);
    // The service never replies, so success and the id are given before logind has agreed to
    // anything.
    ASSERT_EQ(created.status, PowerAssertions::kSuccess);
    EXPECT_EQ(assertions.release(created.id), PowerAssertions::kSuccess);
    EXPECT_EQ(assertions.release(created.id), PowerAssertions::kNotFound);

    // Once the call's own limit passes, a held assertion's refusal is told and the assertion ends.
    const auto held = assertions.create(QStringLiteral("PreventSystemSleep"), 255, QStringLiteral("test"));
    ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("[PowerAssertions] logind refused")); }, 5s));
    // The single line belongs to the held assertion; the one released earlier must end without a
    // word.
    EXPECT_EQ(log.lines().filter(QStringLiteral("[PowerAssertions]")).size(), 1);
    // The refusal already ended the assertion, so its id is no longer known.
    EXPECT_EQ(assertions.release(held.id), PowerAssertions::kNotFound);
}

}  // namespace
