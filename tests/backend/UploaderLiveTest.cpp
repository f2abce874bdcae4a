#include "backend/BackendCredential.h"
#include "backend/RealtimeClient.h"
#include "backend/BackendMirror.h"

#include "platform/Paths.h"
#include "support/BackendStandin.h"
#include "support/EventLoop.h"
#include "support/FakeKeychain.h"
#include "support/FakeMirrorHost.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "support/TestSettings.h"

#include <QJsonArray>
#include <QUuid>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Members are constructed in the order they are declared and destroyed in reverse. The home
// therefore exists before the settings, and the vault in secrets before the credential built from
// it. The uploader is a local of each test, so it goes before any of them.
class UploaderLiveTest : public ::testing::Test {
protected:
    TempHome home;
    TestSettings userSettings;
    // Id128 writes the UUID as 32 hex digits without braces or dashes, so the id can stand in a
    // query filter unescaped.
    QString account = QStringLiteral("acct-") + QUuid::createUuid().toString(QUuid::Id128);
    QString device = QStringLiteral("desk-") + QUuid::createUuid().toString(QUuid::Id128);
    FakeSecrets secrets;
    std::shared_ptr<KeychainCredential> credential = std::make_shared<KeychainCredential>(secrets.vault);

    // Replaces the token inside the credential object instead of making a new object. An uploader
    // that was built earlier shares that object, which lets a test pair the desktop while the
    // uploader is already running.
    void pair() { credential->replace(BackendStandin::shared().pairDevice(account, device, 30 * 24 * 3600)); }

    // Pairing comes before construction, so the uploader starts with a usable token unless the
    // test passes false. The default interval of one hour is far longer than the waits in these
    // tests; the cleanup test passes 100 ms instead. The short resubscribe delay keeps a renewed
    // subscription well inside those waits.
    std::unique_ptr<BackendMirror> makeUploader(bool paired = true, std::chrono::milliseconds staleCleanupInterval = 1h)
    {
        BackendStandin& standin = BackendStandin::shared();
        if (paired)
            pair();
        auto uploader = std::make_unique<BackendMirror>(
            BackendMirror::Environment{.baseAddress = standin.url().toString(),
                                          .publicKey = standin.anonKey(),
                                          .credential = credential,
                                          .deviceId = device,
                                          .staleCleanupInterval = staleCleanupInterval,
                                          .resubscribeDelay = 50ms},
            userSettings.manager, nullptr);
        fakeHost(*uploader);  // starts its work
        return uploader;
    }

    // Formats in UTC, so the text ends in Z and names the same moment whatever the local time zone
    // is. ISODate drops the milliseconds, so ages are exact only to the second.
    static QString ago(qint64 seconds)
    {
        return QDateTime::currentDateTimeUtc().addSecs(-seconds).toString(Qt::ISODate);
    }

    // The age column is inserted last because insert replaces an existing key. With "updated_at"
    // and 7300 the row's fresh updated_at becomes 7300 seconds old; with "last_modified" and 301
    // updated_at stays fresh and only last_modified is old. An empty owner means the test's own
    // account.
    QJsonObject row(const QString& id, const QString& state, const QString& ageColumn, qint64 age,
                    const QString& owner = {}) const
    {
        QJsonObject json{{"session_id", id}, {"user_id", owner.isEmpty() ? account : owner}, {"device_id", device},
                         {"state", state}, {"updated_at", ago(0)}};
        json.insert(ageColumn, ago(age));
        return json;
    }

    // A log that has no path or cannot be opened reads as empty text, so a waitUntil that polls it
    // before the first line is written simply goes on waiting.
    static QString realtimeLog()
    {
        QFile log(Paths::runtimeFile("vestibrook-realtime.log").value_or(QString()));
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    }

    // Selects by device and not by account, so rows another account holds for this device are in
    // the result too. A session without a row gives a null string from value(), which equals none
    // of the expected states.
    QHash<QString, QString> states(const QString& table) const
    {
        QHash<QString, QString> result;
        const auto answer = BackendStandin::shared().service(
            "GET", table + QStringLiteral("?select=session_id,state&device_id=eq.") + device);
        for (const QJsonValue& value : answer.json.toArray())
            result.insert(value["session_id"].toString(), value["state"].toString());
        return result;
    }
};

}  // namespace

// The capture has to exist before the uploader is made, since the init lines are written while
// makeUploader runs. The lists are compared whole, so a missing, additional or reordered step
// fails the test.
TEST_F(UploaderLiveTest, AConfiguredUploaderStartsInOrderAndFollowsItsDeviceRow)
{
    LogCapture log;
    auto uploader = makeUploader();
    QStringList initLines = log.lines().filter("SupabaseUploader.init");
    EXPECT_EQ(initLines, (QStringList{
                             "[Vestibrook] SupabaseUploader.init begin",
                             "[Vestibrook] SupabaseUploader.init client created",
                             "[Vestibrook] SupabaseUploader.init subscribePermissionRealtime done",
                             "[Vestibrook] SupabaseUploader.init subscribeRemoteCommands done",
                             "[Vestibrook] SupabaseUploader.init subscribeRemoteMode done",
                             "[Vestibrook] SupabaseUploader.init subscribeToUserSettings done",
                             "[Vestibrook] SupabaseUploader.init subscribeToProjectPreferences done",
                             "[Vestibrook] SupabaseUploader.init observeLocalSyncTurns done",
                             "[Vestibrook] SupabaseUploader.init startRemoteCommandPolling done",
                             "[Vestibrook] SupabaseUploader.init restorePersistedCodexRemoteSessions done",
                             "[Vestibrook] SupabaseUploader.init end",
                         }));

    // The optional tells "not called yet" apart from "called with false", so the wait below ends
    // on the first call and the value is checked separately.
    std::optional<bool> remoteMode;
    bool disconnected = false;
    fakeHost(*uploader).onRemoteModeChanged = [&](bool enabled) { remoteMode = enabled; };
    fakeHost(*uploader).onDisconnectedByRemote = [&] { disconnected = true; };
    uploader->setUserId(account, false);
    processEventsFor(500ms);  // the channels join

    BackendStandin& standin = BackendStandin::shared();
    const QString filter = QStringLiteral("paired_devices?user_id=eq.%1&device_id=eq.%2").arg(account, device);
    // The update has to come before the deletion, as a deleted row leaves nothing to patch.
    // Waiting for each callback in turn ties it to its own change.
    standin.service("PATCH", filter, QJsonObject{{"remote_mode", true}});
    ASSERT_TRUE(waitUntil([&] { return remoteMode.has_value(); }, 10s));
    EXPECT_TRUE(*remoteMode);
    standin.service("DELETE", filter);
    ASSERT_TRUE(waitUntil([&] { return disconnected; }, 10s));
    EXPECT_TRUE(log.contains("[Vestibrook] paired_devices row deleted -- disconnecting"));
}

// Each limit is tested with a row on either side of it: 301 and 299 seconds for active sessions,
// 7300 and 7000 for completed ones. Compacting and question rows past their limit are left alone
// if the host says it still holds them in that state.
TEST_F(UploaderLiveTest, StaleCleanupIdlesOnlyThisDevicesOldWorkingAndFinishedRows)
{
    auto uploader = makeUploader(true, 100ms);
    // What the session model holds: a question still waiting on its user, a compaction under way.
    const QSet<QString> held{QStringLiteral("question-held question"), QStringLiteral("compacting-held compacting"),
                             QStringLiteral("question-live-held question")};
    // Keeps every question put to the host, so the end of the test can also check which rows were
    // never asked about.
    QStringList asked;
    fakeHost(*uploader).onHoldsSessionInRowState = [&](const QString& sessionId, const QString& state) {
        asked << sessionId + u' ' + state;
        return held.contains(sessionId + u' ' + state);
    };
    BackendStandin& standin = BackendStandin::shared();
    const QString other = QStringLiteral("someone-else");
    // Pairs a second account with the same device id. Its active row, 4000 seconds old, would be
    // idled if the cleanup selected by device alone.
    standin.service("POST", "paired_devices", QJsonObject{{"user_id", other}, {"device_id", device},
                                                          {"token_id", QUuid::createUuid().toString(QUuid::WithoutBraces)}});
    QJsonArray sessions;
    for (QJsonObject r : {row("active-301", "active", "last_modified", 301), row("active-299", "active", "last_modified", 299),
                          row("compacting-old", "compacting", "last_modified", 400),
                          row("compacting-held", "compacting", "last_modified", 400),
                          row("question-held", "question", "last_modified", 400),
                          row("question-gone", "question", "last_modified", 400),
                          row("question-new", "question", "last_modified", 10),
                          row("completed-7300", "completed", "updated_at", 7300),
                          row("completed-7000", "completed", "updated_at", 7000),
                          row("other-user", "active", "last_modified", 4000, other)}) {
        r.insert("agent_type", "Claude");
        // Completed rows carry their age in updated_at and get a fresh last_modified here. That
        // completed-7300 is idled all the same shows that updated_at decides for this state,
        // whereas for the active rows it is last_modified.
        if (!r.contains("last_modified"))
            r.insert("last_modified", ago(0));
        sessions.append(r);
    }
    ASSERT_EQ(standin.service("POST", "sessions", sessions).status, 201);
    // Live rows have no last_modified, so their age is in updated_at whatever their state.
    QJsonArray live{row("tool-old", "tool_use", "updated_at", 301), row("question-old", "question", "updated_at", 301),
                    row("question-live-held", "question", "updated_at", 301),
                    row("permission-new", "permission", "updated_at", 10), row("completed-old", "completed", "updated_at", 7300)};
    ASSERT_EQ(standin.service("POST", "session_live_status", live).status, 201);

    // 400 ms spans several of the 100 ms intervals. Active-301 is already past its limit, so it
    // would have changed if a pass acted without an account.
    processEventsFor(400ms);  // passes without a user id change nothing
    EXPECT_EQ(states("sessions").value("active-301"), "active");

    uploader->setUserId(account, false);
    // The live rows finished long ago are the pass's last step.
    ASSERT_TRUE(waitUntil([&] { return states("session_live_status").value("completed-old") == "idle"; }, 10s));
    // Read only after the pass has reached its last step. The rows that must keep their state have
    // then been through a whole pass and were not just looked at too early.
    const auto rows = states("sessions");
    EXPECT_EQ(rows.value("active-301"), "idle");
    EXPECT_EQ(rows.value("active-299"), "active");
    EXPECT_EQ(rows.value("compacting-old"), "idle");
    EXPECT_EQ(rows.value("compacting-held"), "compacting");
    EXPECT_EQ(rows.value("question-held"), "question");
    EXPECT_EQ(rows.value("question-gone"), "idle");
    EXPECT_EQ(rows.value("question-new"), "question");
    EXPECT_EQ(rows.value("completed-7300"), "idle");
    EXPECT_EQ(rows.value("completed-7000"), "completed");
    EXPECT_EQ(rows.value("other-user"), "active");
    const auto liveRows = states("session_live_status");
    EXPECT_EQ(liveRows.value("tool-old"), "idle");
    EXPECT_EQ(liveRows.value("question-old"), "idle");
    EXPECT_EQ(liveRows.value("question-live-held"), "question");
    EXPECT_FALSE(asked.contains("question-new question")) << "only rows old enough are asked about";
    // Active rows are idled by age alone; the host is not consulted for them.
    EXPECT_FALSE(asked.contains("active-301 active"));
    EXPECT_EQ(liveRows.value("permission-new"), "permission");
    EXPECT_EQ(liveRows.value("completed-old"), "idle");
}

// The channels are joined before there is a token or an account, and must deliver the account's
// rows after both arrive. The missing "connection lost" line shows that the running connection
// took the new token and was not dropped for it.
TEST_F(UploaderLiveTest, ChannelsJoinedBeforePairingDeliverTheAccountsRowsOnceItIsAdopted)
{
    LogCapture log;
    auto uploader = makeUploader(false);
    std::optional<bool> remoteMode;
    fakeHost(*uploader).onRemoteModeChanged = [&](bool enabled) { remoteMode = enabled; };
    processEventsFor(500ms);  // the start-up channels join with the public key

    pair();
    uploader->setUserId(account, false);
    processEventsFor(200ms);  // the server takes the device token
    BackendStandin::shared().service(
        "PATCH", QStringLiteral("paired_devices?user_id=eq.%1&device_id=eq.%2").arg(account, device),
        QJsonObject{{"remote_mode", true}});
    ASSERT_TRUE(waitUntil([&] { return remoteMode.has_value(); }, 10s));
    EXPECT_TRUE(*remoteMode);
    EXPECT_FALSE(log.contains("Realtime connection lost"));
}

TEST_F(UploaderLiveTest, ARePairedDesktopKeepsItsPairingAndPinsWhenItsFormerAccountRemovesItsRows)
{
    BackendStandin& standin = BackendStandin::shared();
    const QString former = uniqueId("acct-former-");
    (void)standin.pairDevice(former, device);  // the pairing before this one, still on record
    auto uploader = makeUploader();
    int disconnects = 0;
    QList<bool> remoteModes;
    fakeHost(*uploader).onDisconnectedByRemote = [&] { ++disconnects; };
    fakeHost(*uploader).onRemoteModeChanged = [&](bool enabled) { remoteModes.append(enabled); };
    // Both accounts pin a project of the same name, so a deletion matched by project name alone
    // would wrongly take away the current account's pin.
    for (const QString& owner : {former, account})
        ASSERT_EQ(standin.service("POST", "project_preferences",
                                  QJsonObject{{"user_id", owner}, {"project_name", "web"}, {"is_pinned", true}})
                      .status,
                  201);
    uploader->setUserId(account, false);
    ASSERT_TRUE(waitUntil([&] { return uploader->pinnedProjects().contains("web"); }, 10s));
    processEventsFor(500ms);  // the account's channels join

    const QString formerRow = QStringLiteral("paired_devices?user_id=eq.%1&device_id=eq.%2").arg(former, device);
    ASSERT_LT(standin.phone(former, "PATCH", formerRow, QJsonObject{{"remote_mode", true}}).status, 300);
    // The filter names no account. The request is made as the former account and must reach only
    // that account's row, as the current account's "web" pin is still expected below.
    ASSERT_LT(standin.phone(former, "DELETE", "project_preferences?project_name=eq.web").status, 300);
    ASSERT_LT(standin.phone(former, "DELETE", formerRow).status, 300);
    // The own account's pin, made after the former account's changes, shows when those would have arrived.
    ASSERT_EQ(standin.phone(account, "POST", "project_preferences",
                            QJsonObject{{"user_id", account}, {"project_name", "api"}, {"is_pinned", true}})
                  .status,
              201);
    ASSERT_TRUE(waitUntil([&] { return uploader->pinnedProjects().contains("api"); }, 10s));
    // The pin that has just arrived proves the order for project preferences only. Changes to
    // paired_devices come through a subscription of their own, so they get some more time before
    // their absence is checked.
    processEventsFor(300ms);
    EXPECT_TRUE(remoteModes.isEmpty());
    EXPECT_EQ(disconnects, 0);
    EXPECT_TRUE(uploader->pinnedProjects().contains("web"));

    // No change of the own row came before its deletion: the desktop knows its key from reading it.
    const QString ownRow = QStringLiteral("paired_devices?user_id=eq.%1&device_id=eq.%2").arg(account, device);
    ASSERT_LT(standin.phone(account, "DELETE", "project_preferences?project_name=eq.web").status, 300);
    ASSERT_LT(standin.phone(account, "DELETE", ownRow).status, 300);
    // Both effects are awaited together because they may arrive in either order. Asking for
    // exactly one disconnect also rules out a late one for the former account's row.
    EXPECT_TRUE(waitUntil([&] { return disconnects == 1 && !uploader->pinnedProjects().contains("web"); }, 10s));
    EXPECT_TRUE(uploader->pinnedProjects().contains("api"));
}

// Subscribing shows only in the realtime log, so the test follows the log: it waits for the first
// subscription, has the stream ended by a refused token, then supplies a good token and checks
// that no second subscription follows.
TEST_F(UploaderLiveTest, TheRemoteModeChannelIsNotSubscribedAgainOnceItsStreamEnded)
{
    auto uploader = makeUploader();
    std::optional<bool> remoteMode;
    fakeHost(*uploader).onRemoteModeChanged = [&](bool enabled) { remoteMode = enabled; };
    uploader->setUserId(account, false);
    ASSERT_TRUE(waitUntil([&] { return realtimeLog().contains("paired_devices remote_mode subscribed OK"); }, 10s));

    credential->replace("not-a-token");  // the server refuses it and ends the channels
    uploader->setUserId(account, false);
    ASSERT_TRUE(waitUntil([&] { return realtimeLog().contains("paired_devices remote_mode for-await loop ended"); }, 10s));
    pair();
    uploader->setUserId(account, false);
    // Ten times the resubscribe delay of 50 ms set in makeUploader.
    processEventsFor(500ms);  // a channel subscribed again would have joined by now

    BackendStandin::shared().service(
        "PATCH", QStringLiteral("paired_devices?user_id=eq.%1&device_id=eq.%2").arg(account, device),
        QJsonObject{{"remote_mode", true}});
    processEventsFor(1s);
    EXPECT_FALSE(remoteMode.has_value());
    // The one match is the subscription from the start of the test; a renewed one would add a
    // second line.
    EXPECT_EQ(realtimeLog().count("paired_devices remote_mode subscribed OK"), 1);
    EXPECT_EQ(realtimeLog().count("subscribeRemoteMode called"), 1);
}
