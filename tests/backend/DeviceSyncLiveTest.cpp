/*
 * Checks how BackendMirror uploads a device's projects and skill catalogue: when it sends, when it
 * holds back, and what it does after a failure. Some tests talk to the shared BackendStandin and
 * read the stored rows back; others script an HttpStandIn's answers and count the requests it
 * received. A FakeClock is moved by hand, so waits of one or ten minutes are tested to the second.
 * Creating an uploader with an account already runs one project sync, and the waits in the tests
 * count from there.
 */
#include "backend/BackendCredential.h"
#include "backend/BackendMirror.h"
#include "transcripts/Caches.h"

#include "support/BackendStandin.h"
#include "support/EventLoop.h"
#include "support/FakeClock.h"
#include "support/FakeKeychain.h"
#include "support/HttpStandIn.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "support/TestSettings.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Holds what an uploader needs: a temporary home to discover projects in, settings, captured logs,
// the clock and a credential. `credential` is built from `secrets`, so `secrets` must be declared
// before it.
class DeviceSyncLiveTest : public ::testing::Test {
protected:
    DeviceSyncLiveTest() { ConversationReader::resetCachesForTesting(); }

    QString project(const QString& name) const
    {
        home.write("Developer/" + name + "/package.json", "{}");
        return home.path("Developer/" + name);
    }
    /// An uploader of `device` speaking to `base`, paired with `account` when one is given.
    std::unique_ptr<BackendMirror> uploader(const QString& base, const QString& key, const QString& device,
                                               const QString& account)
    {
        // The one-hour intervals keep cleanup and resubscription from adding requests or log lines
        // during a test.
        auto made = std::make_unique<BackendMirror>(
            BackendMirror::Environment{.baseAddress = base,
                                          .publicKey = key,
                                          .credential = credential,
                                          .deviceId = device,
                                          .staleCleanupInterval = 1h,
                                          .resubscribeDelay = 1h,
                                          .clock = clock},
            userSettings.manager, nullptr);
        if (!account.isEmpty()) {
            made->setUserId(account, false);
            // Adopting the account starts a sync of its own; let it end before the test's calls.
            EXPECT_TRUE(waitUntil([&] { return logs.contains("device project sync"); }, 20s));
        }
        return made;
    }
    [[nodiscard]] QStringList storedPaths(const QString& account, const QString& device)
    {
        QStringList paths;
        // The backend is shared between tests, so rows are filtered by account and device. Sorting
        // by path lets the result be compared with a fixed list.
        const auto answer = standin.service("GET", "device_projects?select=project_path&order=project_path&user_id=eq."
                                                       + account + "&device_id=eq." + device);
        for (const QJsonValue& row : answer.json.toArray())
            paths << row["project_path"].toString();
        return paths;
    }
    static int count(const HttpStandIn& backend, const QByteArray& method, const QByteArray& path)
    {
        int n = 0;
        // A prefix match accepts paths with a query string. The procedure's path begins with
        // /rest/v1/rpc/, so it is not counted as a write to the table itself.
        for (const HttpStandIn::Request& request : backend.requests())
            n += request.method == method && request.path.startsWith(path);
        return n;
    }

    TempHome home;
    TestSettings userSettings;
    LogCapture logs;
    BackendStandin& standin = BackendStandin::shared();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());
    FakeSecrets secrets;
    std::shared_ptr<KeychainCredential> credential = std::make_shared<KeychainCredential>(secrets.vault);
};

}  // namespace

TEST_F(DeviceSyncLiveTest, ProjectsAreUploadedAtMostEveryTenMinutesAndVanishedOnesPruned)
{
    const QString account = uniqueId("acct-");
    const QString device = uniqueId("desk-");
    // The token has to be in the credential before the uploader exists, because adopting the
    // account starts a sync at once.
    credential->replace(standin.pairDevice(account, device, 24 * 3600));
    auto desk = uploader(standin.url().toString(), standin.anonKey(), device, account);
    // The home is still empty, so the first sync finds nothing; this skipped run starts the
    // one-minute wait tested below.
    EXPECT_TRUE(logs.contains("device project sync skipped: no readable projects found"));

    const QString alpha = project("alpha");
    const QString beta = project("beta");
    clock->advance(59s);  // an empty discovery waits one minute, not ten
    QCoro::waitFor(desk->syncDeviceProjects({}, true, false));
    EXPECT_TRUE(storedPaths(account, device).isEmpty());
    // 59 s + 1 s reaches the minute exactly, so the limit itself already lets the sync run.
    clock->advance(1s);
    QCoro::waitFor(desk->syncDeviceProjects({}, true, false));
    EXPECT_EQ(storedPaths(account, device), (QStringList{alpha, beta}));
    EXPECT_TRUE(logs.contains("device project sync uploaded 2 project(s)"));

    // This row names a path that does not exist on this computer, as if left from an earlier
    // upload. With beta's folder deleted next, two rows are stale.
    standin.service("POST", "device_projects",
                    QJsonObject{{"user_id", account}, {"device_id", device}, {"project_path", "/gone/elsewhere"},
                                {"project_name", "elsewhere"}, {"source", "filesystem"}});
    QDir(beta).removeRecursively();
    clock->advance(599s);
    QCoro::waitFor(desk->syncDeviceProjects({}, true, false));
    // The three rows are alpha, beta and /gone/elsewhere; neither the missing folder nor the
    // foreign row shortens the wait.
    EXPECT_EQ(storedPaths(account, device).size(), 3) << "within ten minutes nothing runs";
    clock->advance(1s);
    QCoro::waitFor(desk->syncDeviceProjects({}, true, false));
    EXPECT_EQ(storedPaths(account, device), QStringList{alpha});
    EXPECT_TRUE(logs.contains("device project sync pruned 2 stale project(s)"));
}

TEST_F(DeviceSyncLiveTest, AFailedProcedureFallsBackToTheUpsertAndAFailedUpsertRetriesAfterAMinute)
{
    for (int i = 0; i < 7; ++i)
        project(QStringLiteral("p%1").arg(i));
    HttpStandIn backend;
    // The procedure fails until the answer is replaced further down. The direct upsert has two
    // answers used in turn: success for the sync at pairing, failure for the next.
    backend.answer("POST", "/rest/v1/rpc/sync_device_projects", {{.status = 500, .body = R"({"message":"boom"})"}});
    backend.answer("POST", "/rest/v1/device_projects",
                   {{.status = 201, .body = {}}, {.status = 500, .body = R"({"message":"down"})"}});
    // An empty list of stored rows leaves nothing to prune, so no DELETE needs an answer.
    backend.answer("GET", "/rest/v1/device_projects", {{.status = 200, .body = "[]"}});
    auto desk = uploader(backend.baseUrl(), "anon", "desk", "acct");
    EXPECT_TRUE(logs.contains("device project RPC failed, falling back to direct upsert: "));
    EXPECT_TRUE(logs.contains("device project sync uploaded 7 project(s) via fallback"));
    // Seven projects go up in one request, not one request each.
    const int upserts = count(backend, "POST", "/rest/v1/device_projects");
    EXPECT_EQ(upserts, 1);

    // An upload through the fallback counts as a success, so the ten-minute wait applies: nothing
    // at 599 s, a new attempt at 600 s.
    clock->advance(599s);
    QCoro::waitFor(desk->syncDeviceProjects({}, true, false));
    EXPECT_EQ(count(backend, "POST", "/rest/v1/device_projects"), 1);
    clock->advance(1s);
    QCoro::waitFor(desk->syncDeviceProjects({}, true, false));
    EXPECT_TRUE(logs.contains("device project sync failed: "));
    clock->advance(59s);
    QCoro::waitFor(desk->syncDeviceProjects({}, true, false));
    // The procedure is tried first in each sync, so its count shows the attempts: one at pairing,
    // one at 600 s, and none 59 s after the failure.
    EXPECT_EQ(count(backend, "POST", "/rest/v1/rpc/sync_device_projects"), 2);
    clock->advance(1s);
    QCoro::waitFor(desk->syncDeviceProjects({}, true, false));
    EXPECT_EQ(count(backend, "POST", "/rest/v1/rpc/sync_device_projects"), 3);
    // The logged number is the one the procedure answers, here 5, and not the seven projects
    // found. The clock has not moved since the last attempt, so only force can let this sync
    // through.
    backend.answer("POST", "/rest/v1/rpc/sync_device_projects", {{.status = 200, .body = "5"}});
    QCoro::waitFor(desk->syncDeviceProjects({}, true, true));  // force skips the wait
    EXPECT_TRUE(logs.contains("device project sync uploaded 5 project(s)"));
}

TEST_F(DeviceSyncLiveTest, PruneStopsAtTheFirstFailedDelete)
{
    project("a");
    HttpStandIn backend;
    backend.answer("POST", "/rest/v1/rpc/sync_device_projects", {{.status = 200, .body = "1"}});
    // Developer/a exists and is kept, while /b, /c and /d are stale. Three deletes would be due.
    const QByteArray listed = QJsonDocument(QJsonArray{QJsonObject{{"project_path", home.path("Developer/a")}},
                                                       QJsonObject{{"project_path", "/b"}},
                                                       QJsonObject{{"project_path", "/c"}},
                                                       QJsonObject{{"project_path", "/d"}}})
                                  .toJson();
    backend.answer("GET", "/rest/v1/device_projects", {{.status = 200, .body = listed}});
    backend.answer("DELETE", "/rest/v1/device_projects",
                   {{.status = 204, .body = {}}, {.status = 500, .body = R"({"message":"down"})"}});
    auto desk = uploader(backend.baseUrl(), "anon", "desk", "acct");
    // The first delete succeeds and the second gets the 500, so the third is not sent. All this
    // happens in the sync that pairing starts.
    EXPECT_EQ(count(backend, "DELETE", "/rest/v1/device_projects"), 2);
    EXPECT_TRUE(logs.contains("device project prune failed: "));
    // The summary of pruned projects is absent although one row was deleted, while the upload
    // before it is still reported as done.
    EXPECT_FALSE(logs.contains("stale project(s)"));
    EXPECT_TRUE(logs.contains("device project sync uploaded 1 project(s)"));
}

TEST_F(DeviceSyncLiveTest, TheSkillCatalogueIsWrittenOnlyWhenItChangesOrTheLastWriteFailed)
{
    const QString account = uniqueId("acct-");
    const QString device = uniqueId("desk-");
    credential->replace(standin.pairDevice(account, device, 24 * 3600));
    auto desk = uploader(standin.url().toString(), standin.anonKey(), device, account);
    home.write(".claude/commands/review.md", "---\ndescription: Review the branch\n---\n");
    QCoro::waitFor(desk->syncSkills());
    const auto items = standin.service("GET", "agent_custom_items?device_id=eq." + device).json.toArray();
    ASSERT_EQ(items.size(), 1);
    const QJsonArray skills =
        standin.service("GET", "paired_devices?select=skills&device_id=eq." + device).json[0]["skills"].toArray();
    // The catalogue is kept in two places, the custom items row and the `skills` column of the
    // paired device, and both must hold the same list.
    EXPECT_EQ(items[0]["items"].toArray(), skills);
    EXPECT_TRUE(std::any_of(skills.begin(), skills.end(), [](const QJsonValue& s) { return s["name"] == "review"; }));

    HttpStandIn backend;
    // The first procedure call fails and the second succeeds; the PATCH of the paired device
    // succeeds both times.
    backend.answer("POST", "/rest/v1/rpc/sync_agent_custom_items",
                   {{.status = 500, .body = R"({"message":"boom"})"}, {.status = 200, .body = "1"}});
    backend.answer("PATCH", "/rest/v1/paired_devices", {{.status = 204, .body = {}}});
    // A new uploader has sent nothing yet, so the review command already in the home counts as
    // unsent for it.
    auto phoneless = uploader(backend.baseUrl(), "anon", "desk", "acct");
    const auto writes = [&] {
        return std::pair(count(backend, "POST", "/rest/v1/rpc/sync_agent_custom_items"),
                         count(backend, "PATCH", "/rest/v1/paired_devices"));
    };
    QCoro::waitFor(phoneless->syncSkills());  // the procedure fails: the catalogue stays unsent
    QCoro::waitFor(phoneless->syncSkills());
    // Both writes are repeated after one of them failed: the PATCH goes out again though its first
    // try was accepted. No clock step is needed, since content and outcome decide here, not time.
    EXPECT_EQ(writes(), std::pair(2, 2));
    QCoro::waitFor(phoneless->syncSkills());
    EXPECT_EQ(writes(), std::pair(2, 2)) << "unchanged: nothing sent";
    // A new command file changes the catalogue, which is enough for one more pair of writes.
    home.write(".claude/commands/ship.md", "Ship it\n");
    QCoro::waitFor(phoneless->syncSkills());
    EXPECT_EQ(writes(), std::pair(3, 3));
}

TEST_F(DeviceSyncLiveTest, ASessionPassThatWritesRowsListsTheProjectsOfItsSessions)
{
    const QString account = uniqueId("acct-");
    const QString device = uniqueId("desk-");
    credential->replace(standin.pairDevice(account, device, 24 * 3600));
    auto desk = uploader(standin.url().toString(), standin.anonKey(), device, account);
    // This folder lies outside Developer, where the other tests put their projects, so the session
    // passed in below is what brings it into the list.
    home.write("clients/gamma/package.json", "{}");
    const ConversationReader::ConversationInfo session{.projectName = "gamma",
                                                       .projectPath = home.path("clients/gamma"),
                                                       .sessionId = uniqueId("pass-"),
                                                       .lastModified = clock->now(),
                                                       .state = ConversationReader::SessionState::active};
    clock->advance(60s);  // past the retry wait of the empty discovery at pairing
    QCoro::waitFor(desk->syncSessions({session}));
    // The rows are read straight after the call without polling, so the project upload must have
    // ended by the time syncSessions does.
    EXPECT_EQ(storedPaths(account, device), QStringList{home.path("clients/gamma")});
}
