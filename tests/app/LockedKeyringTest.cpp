// A paired desktop whose keyring never answers (locked, or its service hung): the built app,
// started again and again, gives the keyring up after its limit, finds the device token in its
// private file and adopts the paired account, and still quits when asked.

#include "AppProcess.h"

#include "platform/Defaults.h"
#include "platform/PlatformIdentity.h"
#include "support/BackendStandin.h"
#include "support/FileMode.h"
#include "support/SilentDBusService.h"
#include "support/TempHome.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <iostream>

using namespace std::chrono_literals;

namespace {

// CI restarts a few times; a longer run sets VESTIBROOK_RESTARTS.
int restarts()
{
    bool ok = false;
    const int wanted = qEnvironmentVariableIntValue("VESTIBROOK_RESTARTS", &ok);
    return ok && wanted > 0 ? wanted : 3;
}

TEST(LockedKeyringTest, APairedDesktopRestartsAndAdoptsItsAccountWhileTheKeyringNeverAnswers)
{
    BackendStandin& standin = BackendStandin::shared();
    TempHome home;
    SilentDBusService keyring;
    ASSERT_TRUE(keyring.start());

    // Paired in an earlier run while the keyring was locked: the token went to the private file.
    const QString account = uniqueId("acct-");
    const QString device = PlatformIdentity::hardwareUUID().value_or(uniqueId("desk-"));
    Defaults defaults(home.path(QStringLiteral(".config/vestibrook/com.vestibrook.app.json")),
                      Defaults::writePrivately);
    defaults.set(QStringLiteral("vestibrook_device_id"), device);
    defaults.set(QStringLiteral("vestibrook_paired_user_id"), account);
    const QString tokenFile = home.write(QStringLiteral(".vestibrook/.device_token"), standin.pairDevice(account, device).toUtf8());
    ASSERT_TRUE(QFile::setPermissions(tokenFile, QFile::ReadOwner | QFile::WriteOwner));

    const QHash<QString, QString> environment{{QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), keyring.address()},
                                              {QStringLiteral("VESTIBROOK_BACKEND_URL"), standin.url().toString()},
                                              {QStringLiteral("VESTIBROOK_BACKEND_KEY"), standin.anonKey()}};
    for (int run = 1; run <= restarts(); ++run) {
        SCOPED_TRACE(run);
        QElapsedTimer elapsed;
        elapsed.start();
        AppProcess app(home, environment);
        ASSERT_TRUE(app.waitForLineContaining(QStringLiteral("bootstrapServices updating userId after pairing"), 30s))
            << app.lines().join(u'\n').toStdString();
        const qint64 adopted = elapsed.elapsed();
        EXPECT_FALSE(app.lines().filter(QStringLiteral("[Keychain] The credential store did not answer")).isEmpty())
            << "the keyring was not the one asked";
        app.terminate();
        ASSERT_TRUE(app.waitForExit(10s)) << "the main thread does not take the quit";
        EXPECT_FALSE(app.crashed());
        std::cout << "run " << run << ": account adopted after " << adopted << " ms, quit after "
                  << elapsed.elapsed() - adopted << " ms" << std::endl;
    }
    EXPECT_TRUE(Defaults(home.path(QStringLiteral(".config/vestibrook/com.vestibrook.app.json")),
                         Defaults::writePrivately)
                    .contains(QStringLiteral("vestibrook_paired_user_id")))
        << "still paired";
    EXPECT_EQ(modeOf(tokenFile), 0600u);
}

}  // namespace
