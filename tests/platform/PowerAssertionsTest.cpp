#include "platform/PowerAssertions.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

#include <QElapsedTimer>

namespace {

using PowerAssertionsTest = TempHomeTest;

TEST_F(PowerAssertionsTest, WithoutABusEveryAssertionFailsQuicklyWithOneLogLine)
{
    LogCapture log;
    QElapsedTimer elapsed;
    elapsed.start();
    LogindPowerAssertions assertions(QStringLiteral("unix:path=") + tempHome.temp() + QStringLiteral("/no-bus"));
    for (const char* type : {"NetworkClientActive", "PreventUserIdleSystemSleep", "PreventSystemSleep"}) {
        const auto created = assertions.create(QLatin1String(type), 255, QStringLiteral("test"));
        EXPECT_EQ(created.status, PowerAssertions::kUnsupported);
    }
    EXPECT_LT(elapsed.elapsed(), 2000);
    EXPECT_EQ(log.lines().filter(QStringLiteral("[PowerAssertions]")).size(), 1);
    EXPECT_EQ(assertions.release(1), PowerAssertions::kNotFound);
}

}  // namespace
