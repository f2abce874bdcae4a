// The device's heartbeat through its own interface against the backend stand-in: the row it
// touches, when a heartbeat is due, and the unpairing a vanished row causes.

#include "backend/DeviceHeartbeat.h"
#include "backend/DeviceInventorySync.h"
#include "backend/FunctionsClient.h"
#include "backend/LiveActivityPublisher.h"
#include "backend/LiveStatusLedger.h"
#include "backend/MirrorParts.h"
#include "backend/PermissionPublisher.h"
#include "backend/PermissionRows.h"
#include "backend/PreferencesSync.h"
#include "backend/SessionRowMirror.h"

#include "LiveDesk.h"
#include "support/FakeClock.h"
#include "support/FakeMirrorHost.h"

#include <QJsonArray>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Builds a DeviceHeartbeat with its real collaborators on a paired account and counts how often it
// tells the host that the device was unpaired remotely.
class DeviceHeartbeatLiveTest : public PairedAccountTest {
protected:
    void SetUp() override
    {
        PairedAccountTest::SetUp();
        fakeHost->onDisconnectedByRemote = [this] { ++disconnects; };
    }

    /// This device's row, empty once it is gone.
    [[nodiscard]] QJsonObject deviceRow()
    {
        const QJsonArray found =
            standin.service("GET", "paired_devices?user_id=eq." + account + "&device_id=eq." + device).json.toArray();
        return found.isEmpty() ? QJsonObject() : found.first().toObject();
    }
    // Deletes the row behind the heartbeat's back, so it can learn of the removal only by its own
    // requests.
    void phoneRemovesDevice()
    {
        standin.service("DELETE", "paired_devices?user_id=eq." + account + "&device_id=eq." + device);
    }
    // The interval decides what sendIfDue does: at 0 ms a call is due at once, while at an hour a
    // second call right after the first is held back.
    [[nodiscard]] DeviceHeartbeat heartbeatEvery(std::chrono::milliseconds interval)
    {
        return {parts, interval, host, liveActivity, inventory};
    }

    // No test moves this clock, so an hourly heartbeat cannot become due again by time passing.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());
    std::shared_ptr<FakeMirrorHost> fakeHost = std::make_shared<FakeMirrorHost>();
    // The same object as `fakeHost`, seen through the interface, so the callback set in SetUp sees
    // what the heartbeat reports.
    std::shared_ptr<MirrorHost> host = fakeHost;
    int disconnects = 0;
    PreferencesSync preferences{accountLink, userSettings.manager};
    SessionRowMirror sessionRows;
    PermissionRows permissionRows{accountLink, device};
    // The members from here on are built from those above them, so their order matters:
    // `functions` needs `parts`, `publisher` needs both, and `liveActivity` needs all three.
    const MirrorParts parts = mirrorParts(*clock);
    FunctionsClient functions{parts};
    QuietPublisherHost publisherHost;
    PermissionPublisher publisher{parts, permissionRows, functions, host, publisherHost};
    LiveStatusLedger ledger;
    LiveActivityPublisher liveActivity{parts, functions, preferences, publisher, sessionRows, ledger};
    DeviceInventorySync inventory{parts, sessionRows};
};

TEST_F(DeviceHeartbeatLiveTest, AHeartbeatWritesTheLiveSessionCountAndIsRefreshedOnlyOnceDue)
{
    // The row starts without a heartbeat, so the stamp checked below must come from the first one.
    ASSERT_TRUE(deviceRow().value("last_seen_at").isNull());
    DeviceHeartbeat hourly = heartbeatEvery(1h);
    QCoro::waitFor(hourly.sendIfDue(3));
    const QJsonObject first = deviceRow();
    EXPECT_EQ(first.value("active_session_count").toInt(), 3);
    EXPECT_FALSE(first.value("last_seen_at").toString().isEmpty());

    QCoro::waitFor(hourly.sendIfDue(5));
    EXPECT_EQ(deviceRow().value("active_session_count").toInt(), 3) << "not due again within the hour";

    // An explicit heartbeat is never held back, and a negative count is stored as none.
    EXPECT_TRUE(QCoro::waitFor(hourly.send(-2)));
    EXPECT_EQ(deviceRow().value("active_session_count").toInt(), 0);

    // A second heartbeat object with no interval writes where the hourly one held back.
    DeviceHeartbeat eager = heartbeatEvery(0ms);
    QCoro::waitFor(eager.sendIfDue(7));
    const QJsonObject refreshed = deviceRow();
    EXPECT_EQ(refreshed.value("active_session_count").toInt(), 7);
    // Compared as text, and equal stamps pass, since the fake clock stands still between the two
    // heartbeats.
    EXPECT_GE(refreshed.value("last_seen_at").toString(), first.value("last_seen_at").toString());
    EXPECT_EQ(disconnects, 0);
}

// Separates the calls that unpair from those that do not. After the row is gone, send returns
// false and ensureRow leaves the count at 0, while sendIfDue and checkRowOnStartup each report a
// disconnect.
TEST_F(DeviceHeartbeatLiveTest, ARowThePhoneRemovedUnpairsThisComputerOnce)
{
    DeviceHeartbeat heartbeat = heartbeatEvery(0ms);
    QCoro::waitFor(heartbeat.checkRowOnStartup(account));
    EXPECT_EQ(disconnects, 0) << "the row is there";

    phoneRemovesDevice();
    EXPECT_FALSE(QCoro::waitFor(heartbeat.send(1)));
    EXPECT_EQ(disconnects, 0) << "a plain heartbeat only reports the missing row";
    QCoro::waitFor(heartbeat.ensureRow());
    EXPECT_EQ(disconnects, 0);

    QCoro::waitFor(heartbeat.sendIfDue(1));
    EXPECT_EQ(disconnects, 1);
    QCoro::waitFor(heartbeat.checkRowOnStartup(account));
    // The fake host only counts and keeps the pairing, so a second check that misses the row
    // reports it again.
    EXPECT_EQ(disconnects, 2);
    EXPECT_TRUE(deviceRow().isEmpty()) << "a heartbeat never writes the row back";
}

TEST_F(DeviceHeartbeatLiveTest, AFailedHeartbeatIsNeverTakenForAMissingRow)
{
    accountLink.clear();  // nothing to write for: the heartbeat fails without asking
    DeviceHeartbeat heartbeat = heartbeatEvery(0ms);
    QCoro::waitFor(heartbeat.sendIfDue(4));
    // Has no client at all, so the startup check cannot ask for the row; not knowing must not
    // count as missing.
    DeviceHeartbeat offline{{.client = nullptr, .deviceId = device, .account = accountLink, .clock = *clock},
                            0ms, host, liveActivity, inventory};
    QCoro::waitFor(offline.checkRowOnStartup(account));
    EXPECT_EQ(disconnects, 0);
    // The row still exists and was not touched, so neither heartbeat reached the backend.
    EXPECT_TRUE(deviceRow().value("last_seen_at").isNull());
}

}  // namespace
