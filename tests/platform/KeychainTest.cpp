#include "platform/Keychain.h"
#include "support/LogCapture.h"
#include "support/SilentDBusService.h"

#include <QCoroTask>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Says which check failed, in the child a death test runs, whose own assertions do not reach
// the parent.
bool holds(bool condition, const char* what)
{
    if (!condition)
        std::fprintf(stderr, "failed: %s\n", what);
    return condition;
}

// A Secret Service that never answers (a locked keyring) costs one wait of the limit: from then
// on the store is unavailable and answers at once, so no later call queues behind the lost one.
// The private bus is stopped when this returns, before the process ends: its daemon would keep
// the death test's output open.
bool aSilentStoreIsGivenUp()
{
    SilentDBusService service;
    if (!holds(service.start(), "the silent bus starts"))
        return false;
    qputenv("DBUS_SESSION_BUS_ADDRESS", service.address().toUtf8());
    Keychain& keychain = Keychain::system();
    const QString serviceName = QStringLiteral("com.vestibrook.test");

    LogCapture log;
    bool ok = holds(QCoro::waitFor(keychain.find(serviceName, QStringLiteral("k"))).status
                        == Keychain::Status::unavailable,
                    "the first call finds the store unavailable");
    ok &= holds(log.contains(QStringLiteral("[Keychain] The credential store did not answer within 5 s")),
                "the wait is logged");

    QElapsedTimer elapsed;
    elapsed.start();
    ok &= holds(QCoro::waitFor(keychain.add(serviceName, QStringLiteral("k"), "v")) == Keychain::Status::unavailable,
                "a later add is unavailable");
    ok &= holds(QCoro::waitFor(keychain.remove(serviceName, QStringLiteral("k"))) == Keychain::Status::unavailable,
                "a later remove is unavailable");
    ok &= holds(QCoro::waitFor(keychain.find(serviceName, QStringLiteral("k"))).status
                    == Keychain::Status::unavailable,
                "a later find is unavailable");
    ok &= holds(elapsed.elapsed() < 2000, "no later call waited for the store again");
    return ok;
}

}  // namespace

// In a process of its own: the test points the process's session bus at a private one, and Qt
// ends a process whose session bus goes away, as it does once the private bus stops.
TEST(KeychainDeathTest, AStoreThatNeverAnswersIsGivenUpForTheRestOfTheRun)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(aSilentStoreIsGivenUp() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}
