/*
 * Checks pairing end to end: an AuthManager asks the shared test backend for a code, the phone's
 * side approves it, and a poll or a new request picks up the account and device token. AuthManager
 * and BackendMirror are given the same KeychainCredential, so a token stored by pairing is there
 * for the mirror too. The mirror is tied to an account by setUserId(); after that the tests change
 * rows from the phone's side and watch heartbeats, settings and project preferences. Fresh account
 * and device ids keep the tests apart in the backend they share.
 */
#include "backend/AuthManager.h"
#include "backend/BackendClient.h"
#include "backend/BackendCredential.h"
#include "backend/BackendMirror.h"
#include "backend/BackendQuery.h"
#include "platform/Defaults.h"

#include "support/BackendStandin.h"
#include "support/EventLoop.h"
#include "support/FakeKeychain.h"
#include "support/FakeMirrorHost.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "support/TestSettings.h"

#include <QJsonArray>
#include <QUuid>

#include <QCoroTask>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

class PairingLiveTest : public ::testing::Test {
protected:
    TempHome home;
    TestSettings userSettings;
    BackendStandin& standin = BackendStandin::shared();
    QString account = uniqueId("acct-");
    QString device = uniqueId("desk-");
    FakeSecrets secrets;
    std::shared_ptr<KeychainCredential> credential = std::make_shared<KeychainCredential>(secrets.vault);

    // A short default interval lets an approval show up quickly; a test that wants no polling
    // passes a long one, and an empty page address gives a code without a link.
    std::unique_ptr<AuthManager> makeAuth(std::chrono::milliseconds pollInterval = 50ms,
                                          const QString& pairingPage = QStringLiteral("https://pair.test"))
    {
        return std::make_unique<AuthManager>(AuthManager::Environment{.baseAddress = standin.url().toString(),
                                                                      .publicKey = standin.anonKey(),
                                                                      .credential = credential,
                                                                      .deviceId = device,
                                                                      .deviceName = QStringLiteral("Desk"),
                                                                      .pairingPageAddress = pairingPage,
                                                                      .pollInterval = pollInterval},
                                             nullptr);
    }

    std::unique_ptr<BackendMirror> makeUploader(std::function<QString()> pairingKey = {})
    {
        // The one-hour cleanup interval is far longer than a test, so that work does not recur
        // during one, while the 50 ms resubscribe delay keeps reconnects short.
        auto uploader = std::make_unique<BackendMirror>(
            BackendMirror::Environment{.baseAddress = standin.url().toString(),
                                          .publicKey = standin.anonKey(),
                                          .credential = credential,
                                          .deviceId = device,
                                          .staleCleanupInterval = 1h,
                                          .resubscribeDelay = 50ms,
                                          .heartbeatInterval = 0ms,
                                          .deviceName = QStringLiteral("Desk"),
                                          .pairingKey = std::move(pairingKey)},
            userSettings.manager, nullptr);
        fakeHost(*uploader);  // starts its work
        return uploader;
    }

    /// The phone approves `code` through the signed-in account's procedure.
    void approve(const QString& code)
    {
        const auto answer = standin.phone(account, "POST", "rpc/approve_pairing",
                                          QJsonObject{{"p_short_code", code}, {"p_phone_name", "Phone"}});
        // A failed ASSERT leaves just this helper, not the test that called it; the test's own
        // checks then report the missing pairing.
        ASSERT_EQ(answer.status, 200);
    }

    QString devicePath() const
    {
        return QStringLiteral("paired_devices?user_id=eq.%1&device_id=eq.%2").arg(account, device);
    }
};

}  // namespace

TEST_F(PairingLiveTest, PairsThroughTheApprovalFollowsTheAccountAndNoticesARemoteUnpairAtTheNextHeartbeat)
{
    LogCapture log;
    auto auth = makeAuth();
    QCoro::waitFor(auth->generatePairingRequest());
    ASSERT_TRUE(auth->shortCode()) << auth->error().value_or(QString()).toStdString();
    const QString code = *auth->shortCode();
    EXPECT_EQ(auth->pairingURL(), QStringLiteral("https://pair.test/pair/") + code);
    approve(code);
    // Nothing calls for the approval here: the poll, set to 50 ms, has to find it while waitUntil
    // runs the event loop.
    ASSERT_TRUE(waitUntil([&] { return auth->isPaired(); }, 10s));
    EXPECT_EQ(auth->userId(), account);
    EXPECT_EQ(auth->pairedDeviceName(), QStringLiteral("Phone"));
    EXPECT_FALSE(auth->shortCode());
    // The token must be bound to this desktop, not just to the account, so its device_id claim is
    // read.
    EXPECT_EQ(BackendTokens::claims(credential->token().value_or(QString())).value("device_id").toString(), device);
    EXPECT_TRUE(secrets.keychain.items.contains({"com.vestibrook.pairing", "device_token"}));

    auto uploader = makeUploader();
    int disconnects = 0;
    fakeHost(*uploader).onDisconnectedByRemote = [&] { ++disconnects; };
    uploader->setUserId(*auth->userId(), false);  // no start-up heartbeat racing the one below
    EXPECT_TRUE(QCoro::waitFor(uploader->sendHeartbeat(2)));
    EXPECT_EQ(standin.service("GET", devicePath()).json[0]["active_session_count"].toInt(), 2);

    processEventsFor(500ms);  // the account's channels join
    // The change is made after the channels had time to join, since it is expected to arrive over
    // them as an event.
    standin.phone(account, "POST", "user_settings", QJsonObject{{"user_id", account}, {"character_style", "ghost"}});
    EXPECT_TRUE(waitUntil([&] { return uploader->characterStyle() == QLatin1String("ghost"); }, 10s));

    // Another desktop of the same account reads none of this one's rows.
    const QString otherDevice = uniqueId("desk-");
    FakeSecrets otherSecrets;
    auto otherCredential = std::make_shared<KeychainCredential>(otherSecrets.vault);
    // A valid token of the same account but another device: the select succeeds and is empty, so
    // rows are withheld by filtering, not by an error.
    otherCredential->replace(standin.pairDevice(account, otherDevice));
    BackendClient other(standin.url(), standin.anonKey(), otherCredential);
    const auto seen = QCoro::waitFor(other.select(BackendQuery("paired_devices").eq("device_id", device)));
    ASSERT_TRUE(seen.ok());
    EXPECT_TRUE(seen.value.toArray().isEmpty());

    // The phone removes this desktop; the next heartbeat finds the row gone.
    ASSERT_EQ(standin.phone(account, "DELETE", devicePath()).status, 200);
    QCoro::waitFor(uploader->sendHeartbeatIfDue(0));
    EXPECT_TRUE(log.contains("[Vestibrook] paired_devices row missing at heartbeat -- disconnecting"));
    EXPECT_GE(disconnects, 1);
    for (const QString& line : log.lines())
        EXPECT_FALSE(line.contains(code)) << line.toStdString();
}

TEST_F(PairingLiveTest, WithoutAPairingPageTheRequestHasACodeAndNoLinkAndStillPairs)
{
    auto auth = makeAuth(50ms, QString());
    QCoro::waitFor(auth->generatePairingRequest());
    ASSERT_TRUE(auth->shortCode()) << auth->error().value_or(QString()).toStdString();
    EXPECT_EQ(auth->pairingURL(), std::nullopt);
    approve(*auth->shortCode());
    EXPECT_TRUE(waitUntil([&] { return auth->isPaired(); }, 10s));
}

TEST_F(PairingLiveTest, ANewRequestWithdrawsTheShownOneOrTakesItsApproval)
{
    auto auth = makeAuth(1h);  // no poll: only the new request sees the approval
    QCoro::waitFor(auth->generatePairingRequest());
    const QString first = auth->shortCode().value_or(QString());
    QCoro::waitFor(auth->generatePairingRequest());
    ASSERT_TRUE(auth->shortCode());
    EXPECT_NE(*auth->shortCode(), first);
    // Sent directly because approve() insists on status 200, and this code has been withdrawn; the
    // answer is left unchecked and the row is read instead.
    standin.phone(account, "POST", "rpc/approve_pairing", QJsonObject{{"p_short_code", first}});
    const auto withdrawn = standin.service("GET", QStringLiteral("pairing_requests?short_code=eq.") + first);
    EXPECT_EQ(withdrawn.json[0]["status"].toString(), "expired");

    approve(*auth->shortCode());
    // The shown code was approved but no poll has seen it. Asking again must take that approval
    // first; withdrawing the code would throw away the phone's consent.
    QCoro::waitFor(auth->generatePairingRequest());
    EXPECT_TRUE(auth->isPaired());
    EXPECT_EQ(auth->userId(), account);
    EXPECT_FALSE(auth->shortCode());
}

TEST_F(PairingLiveTest, AnApprovalCountsOnlyWithADeviceTokenIssuedForThisDevice)
{
    auto auth = makeAuth();
    QCoro::waitFor(auth->generatePairingRequest());
    const QString path = QStringLiteral("pairing_requests?short_code=eq.") + auth->shortCode().value_or(QString());
    // Written with the service's rights, past the approval procedure: the row says approved and
    // names a user but carries no device token.
    standin.service("PATCH", path, QJsonObject{{"status", "approved"}, {"user_id", "mallory"}});
    processEventsFor(300ms);
    EXPECT_FALSE(auth->isPaired());
    // Now there is a real token, but it was issued for another device id, so it must neither pair
    // this desktop nor reach the credential.
    standin.service("PATCH", path, QJsonObject{{"device_token", standin.pairDevice("mallory", uniqueId("desk-"))}});
    processEventsFor(300ms);
    EXPECT_FALSE(auth->isPaired());
    EXPECT_FALSE(credential->token());
}

TEST_F(PairingLiveTest, UnpairingRemovesTheRowAndTheTokenAndAnnouncesIt)
{
    credential->replace(standin.pairDevice(account, device));
    // The token and this setting have to be in place before makeAuth(): isPaired() is expected to
    // be true straight away, with no pairing request made.
    Defaults::standard()->set("vestibrook_paired_user_id", account);
    auto auth = makeAuth();
    ASSERT_TRUE(auth->isPaired());
    EXPECT_TRUE(QCoro::waitFor(auth->disconnectMac()));
    EXPECT_FALSE(auth->isPaired());
    EXPECT_FALSE(credential->token());
    EXPECT_TRUE(standin.service("GET", devicePath()).json.toArray().isEmpty());
}

TEST_F(PairingLiveTest, TheMigrationFromThePairingKeyRunsWithoutErrorAndLeavesTheRowWithTheAccount)
{
    LogCapture log;
    credential->replace(standin.pairDevice(account, device));
    // The pairing key is the id used before the account, so setUserId() has something to migrate
    // from.
    auto uploader = makeUploader([] { return QStringLiteral("pairing-key-1"); });
    uploader->setUserId(account, false);
    ASSERT_TRUE(waitUntil([&] { return log.contains("user_id migrated from pairing- to acct-"); }, 10s));
    EXPECT_FALSE(log.contains("user_id migration failed"));
    // Exactly one row: the migration neither lost the desktop's row nor made a second.
    EXPECT_EQ(standin.service("GET", devicePath()).json.toArray().size(), 1);
}

TEST_F(PairingLiveTest, AFailedPinRestoresBothSetsAndAnEarlierAccountsChannelIsLeft)
{
    credential->replace(standin.pairDevice(account, device));
    auto uploader = makeUploader();
    uploader->setUserId(account, false);
    processEventsFor(500ms);
    standin.phone(account, "POST", "project_preferences",
                  QJsonObject{{"user_id", account}, {"project_name", "muted"}, {"is_muted", true}});
    ASSERT_TRUE(waitUntil([&] { return uploader->mutedProjects().contains("muted"); }, 10s));

    uploader->setUserId(uniqueId("acct-"), false);  // a user id this device's token does not speak for
    processEventsFor(300ms);
    uploader->setMutedProjects({"muted"});
    // The token does not cover the new user id, so this write fails and the pin is undone. Both
    // sets are checked, since an undo that missed one would leave the project pinned or no longer
    // muted.
    QCoro::waitFor(uploader->toggleProjectPin("muted"));
    EXPECT_TRUE(uploader->pinnedProjects().isEmpty());
    EXPECT_EQ(uploader->mutedProjects(), QSet<QString>{"muted"});

    standin.phone(account, "POST", "project_preferences",
                  QJsonObject{{"user_id", account}, {"project_name", "late"}, {"is_pinned", true}});
    // An event that must not arrive cannot be waited for, so the test gives it 700 ms, more than
    // the time the channels got to join.
    processEventsFor(700ms);
    EXPECT_FALSE(uploader->pinnedProjects().contains("late"));
}

// A project pinned before this computer was paired joins the account; the account's own rows stand.
TEST_F(PairingLiveTest, AProjectPinnedBeforePairingJoinsTheAccount)
{
    auto uploader = makeUploader();
    // There is no user id yet, so the pin is kept on this side until an account is there to take
    // it.
    QCoro::waitFor(uploader->toggleProjectPin("solo"));
    EXPECT_EQ(uploader->pinnedProjects(), QSet<QString>{"solo"}) << "pinned with no account";

    credential->replace(standin.pairDevice(account, device));
    standin.phone(account, "POST", "project_preferences",
                  QJsonObject{{"user_id", account}, {"project_name", "phone"}, {"is_muted", true}});
    uploader->setUserId(account, false);
    // Seeing the phone's row shows the account's preferences were loaded; only then does it mean
    // something that solo is still pinned.
    ASSERT_TRUE(waitUntil([&] { return uploader->mutedProjects().contains("phone"); }, 10s));
    EXPECT_EQ(uploader->pinnedProjects(), QSet<QString>{"solo"});
    // Read with the phone's rights: the local pin must also have been written to the account,
    // which can finish after the load above.
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto rows = standin.phone(account, "GET", "project_preferences?project_name=eq.solo").json;
            return rows[0]["is_pinned"].toBool();
        },
        10s));
}

