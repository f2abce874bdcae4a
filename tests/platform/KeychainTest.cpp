#include "platform/Keychain.h"
#include "support/LogCapture.h"
#include "support/SilentDBusService.h"

#include <QCoroTask>
#include <QElapsedTimer>

#include <gtest/gtest.h>

// A Secret Service that never answers (a locked keyring) costs one wait of the limit: from then
// on the store is unavailable and answers at once, so no later call queues behind the lost one.
TEST(KeychainTest, AStoreThatNeverAnswersIsGivenUpForTheRestOfTheRun)
{
    SilentDBusService service;
    ASSERT_TRUE(service.start());
    qputenv("DBUS_SESSION_BUS_ADDRESS", service.address().toUtf8());
    Keychain& keychain = Keychain::system();
    const QString serviceName = QStringLiteral("com.vestibrook.test");

    LogCapture log;
    EXPECT_EQ(QCoro::waitFor(keychain.find(serviceName, QStringLiteral("k"))).status, Keychain::Status::unavailable);
    EXPECT_TRUE(log.contains(QStringLiteral("[Keychain] The credential store did not answer within 5 s")));

    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_EQ(QCoro::waitFor(keychain.add(serviceName, QStringLiteral("k"), "v")), Keychain::Status::unavailable);
    EXPECT_EQ(QCoro::waitFor(keychain.remove(serviceName, QStringLiteral("k"))), Keychain::Status::unavailable);
    EXPECT_EQ(QCoro::waitFor(keychain.find(serviceName, QStringLiteral("k"))).status, Keychain::Status::unavailable);
    EXPECT_LT(elapsed.elapsed(), 2000) << "a later call waited for the store again";
}
