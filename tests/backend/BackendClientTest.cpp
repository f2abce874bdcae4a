#include "backend/BackendClient.h"
#include "backend/BackendCredential.h"
#include "backend/RealtimeClient.h"

#include "support/BackendStandin.h"
#include "support/EventLoop.h"
#include "support/FakeKeychain.h"

#include <QJsonArray>
#include <QUuid>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Stops the shared stand-in while the application object still exists.
class StopStandinAtEnd final : public ::testing::Environment {
public:
    void TearDown() override { BackendStandin::stopShared(); }
};

// Registered during static initialization, before the tests run. GoogleTest owns the environment
// and deletes it; the pointer exists just to make the registration happen.
[[maybe_unused]] const auto* const kStopStandinAtEnd = ::testing::AddGlobalTestEnvironment(new StopStandinAtEnd);

/// A desktop paired with its own account, speaking through the client under test.
struct Desktop {
    QString account = QStringLiteral("acct-") + QUuid::createUuid().toString(QUuid::Id128);
    QString device = QStringLiteral("desk-") + QUuid::createUuid().toString(QUuid::Id128);
    FakeSecrets secrets;
    std::shared_ptr<KeychainCredential> credential = std::make_shared<KeychainCredential>(secrets.vault);
    std::unique_ptr<BackendClient> client;

    // The lifetime is in seconds and defaults to 30 days; a test of token renewal passes a short
    // one.
    explicit Desktop(qint64 tokenLifetime = 30 * 24 * 3600)
    {
        BackendStandin& standin = BackendStandin::shared();
        // The token goes into the credential before the client is built, so the first request
        // already speaks for the paired device.
        credential->replace(standin.pairDevice(account, device, tokenLifetime));
        client = std::make_unique<BackendClient>(standin.url(), standin.anonKey(), credential);
    }

    // The account and device have to match the paired token, or the access rules refuse the row,
    // as the test of failures shows with a foreign device id.
    [[nodiscard]] QJsonObject session(const QString& id, const QString& state, const QString& project = {}) const
    {
        QJsonObject row{{"session_id", id}, {"user_id", account}, {"device_id", device}, {"agent_type", "Claude"},
                        {"state", state}};
        // An empty name is sent as an explicit null instead of being left out, because PostgREST
        // expects all rows of one bulk insert to have the same keys.
        row.insert("project_name", project.isEmpty() ? QJsonValue() : QJsonValue(project));
        return row;
    }
};

// An answer that is not an array, such as a failed one, gives an empty list, so callers that
// expect no rows should check ok() as well.
QStringList sessionIds(const BackendResponse& response)
{
    QStringList ids;
    for (const QJsonValue& row : response.value.toArray())
        ids << row.toObject().value("session_id").toString();
    return ids;
}

// GoogleTest builds a new fixture for each test, so every test starts with a fresh account that
// has no rows yet.
class BackendClientTest : public ::testing::Test {
protected:
    Desktop desktop;
    BackendClient& client() { return *desktop.client; }
};

}  // namespace

TEST_F(BackendClientTest, EveryFilterFormPicksTheRowsItNamesAndTakesValuesLiterally)
{
    // These names hold characters with a meaning of their own in a query: the comma and quote in a
    // list, "&" and "=" between parameters, "+" as an encoded space, and parentheses. A value that
    // is not escaped would match the wrong rows or none.
    const QStringList projects{"alpha", "beta,gamma", "de\"lta", "a&state=eq.idle", "plus+sign", "Ünïcode (x)"};
    QJsonArray rows;
    // Even numbers become active and odd ones idle, so f1, f3 and f5 are idle. The row added after
    // the loop is the one that is completed and has no project name.
    for (int i = 0; i < projects.size(); ++i)
        rows.append(desktop.session(QStringLiteral("f%1").arg(i), i % 2 ? "idle" : "active", projects[i]));
    rows.append(desktop.session("f-null", "completed"));
    ASSERT_TRUE(QCoro::waitFor(client().insert("sessions", rows)).ok());

    // Sorting by id makes the lists comparable. "f-null" comes before "f0" because "-" precedes
    // the digits in byte order.
    const auto ids = [&](BackendQuery query) {
        const BackendResponse answer = QCoro::waitFor(client().select(query.select("session_id").order("session_id")));
        EXPECT_TRUE(answer.ok()) << (answer.error ? answer.error->description().toStdString() : "");
        return sessionIds(answer);
    };
    const auto sessions = [] { return BackendQuery("sessions"); };
    EXPECT_EQ(ids(sessions().eq("project_name", "a&state=eq.idle")), QStringList{"f3"});
    EXPECT_EQ(ids(sessions().eq("project_name", "plus+sign")), QStringList{"f4"});
    EXPECT_EQ(ids(sessions().eq("project_name", "Ünïcode (x)")), QStringList{"f5"});
    EXPECT_EQ(ids(sessions().neq("state", "active")), (QStringList{"f-null", "f1", "f3", "f5"}));
    // The first two values test quoting within the list: unquoted, "beta,gamma" would read as two
    // values. "nothing" matches no row and causes no error.
    EXPECT_EQ(ids(sessions().in("project_name", {"beta,gamma", "de\"lta", "nothing"})), (QStringList{"f1", "f2"}));
    // An empty list must match no rows; dropping the filter instead would return the whole table.
    EXPECT_EQ(ids(sessions().in("project_name", {})), QStringList{});
    EXPECT_EQ(ids(sessions().isNull("project_name")), QStringList{"f-null"});
    // No row sends is_worktree, so this relies on the column's stored default being false, not
    // null.
    EXPECT_EQ(ids(sessions().is("is_worktree", false).eq("state", "completed")), QStringList{"f-null"});
    // Just "beta,gamma" contains "et"; in de"lta the quote stands between the "e" and the "l".
    EXPECT_EQ(ids(sessions().like("project_name", "%et%")), QStringList{"f1"});
    // The lower-case "ü" has to match "Ünïcode (x)", so ignoring case must work beyond ASCII too.
    EXPECT_EQ(ids(sessions().ilike("project_name", "ü%")), QStringList{"f5"});
    EXPECT_EQ(ids(sessions().lt("session_id", "f1")), (QStringList{"f-null", "f0"}));
    EXPECT_EQ(ids(sessions().lte("session_id", "f1")), (QStringList{"f-null", "f0", "f1"}));
    EXPECT_EQ(ids(sessions().gt("session_id", "f4")), QStringList{"f5"});
    EXPECT_EQ(ids(sessions().gte("session_id", "f4")), (QStringList{"f4", "f5"}));
    const BackendResponse newest =
        QCoro::waitFor(client().select(sessions().select("session_id").order("session_id", false).limit(2)));
    EXPECT_EQ(sessionIds(newest), (QStringList{"f5", "f4"}));

    const BackendResponse counted = QCoro::waitFor(client().select(sessions().select("session_id").eq("state", "idle"), true));
    // Passing true asks for the number of matching rows along with the rows: f1, f3 and f5 make
    // three.
    EXPECT_EQ(counted.count, 3);
}

TEST_F(BackendClientTest, UpsertMergesOnTheConflictKeyAndIgnoreKeepsTheStoredRow)
{
    ASSERT_TRUE(QCoro::waitFor(client().insert("sessions", desktop.session("u1", "active", "first"))).ok());
    QJsonObject change = desktop.session("u1", "idle");
    // session() writes a null name when none is given, and sending that null would overwrite
    // "first". The key has to be absent for the stored value to survive the merge.
    change.remove("project_name");
    const BackendResponse merged = QCoro::waitFor(client().upsert(
        "sessions", change,
        {.onConflict = "user_id,session_id", .ignoreDuplicates = false, .returning = BackendClient::Returning::representation}));
    ASSERT_TRUE(merged.ok()) << merged.error->description().toStdString();
    const QJsonObject row = merged.value.toArray().at(0).toObject();
    EXPECT_EQ(row.value("state").toString(), "idle");
    EXPECT_EQ(row.value("project_name").toString(), "first");  // columns not sent keep their value

    // The row already exists, so this write succeeds but changes nothing: the state stays "idle"
    // and does not become "completed".
    ASSERT_TRUE(QCoro::waitFor(client().upsert("sessions", desktop.session("u1", "completed"),
                                               {.onConflict = "user_id,session_id", .ignoreDuplicates = true}))
                    .ok());
    // single() makes the answer one object instead of an array, hence toObject() below.
    const BackendResponse stored =
        QCoro::waitFor(client().select(BackendQuery("sessions").select("state").eq("session_id", "u1").single()));
    EXPECT_EQ(stored.value.toObject().value("state").toString(), "idle");
}

TEST_F(BackendClientTest, UpdateAndDeleteTouchOnlyTheFilteredRows)
{
    ASSERT_TRUE(QCoro::waitFor(client().insert(
                                   "sessions", QJsonArray{desktop.session("d1", "active"), desktop.session("d2", "active")}))
                    .ok());
    // Asking for the representation returns the rows that were changed, which shows that d2 was
    // left alone.
    const BackendResponse updated = QCoro::waitFor(client().update(BackendQuery("sessions").eq("session_id", "d1"),
                                                                   {{"state", "idle"}}, BackendClient::Returning::representation));
    EXPECT_EQ(sessionIds(updated), QStringList{"d1"});
    // Filters by the state just written: d1 is now idle and d2 still active, so the delete removes
    // d1 alone and also confirms that the update was stored.
    ASSERT_TRUE(QCoro::waitFor(client().remove(BackendQuery("sessions").eq("state", "idle"))).ok());
    EXPECT_EQ(sessionIds(QCoro::waitFor(client().select(BackendQuery("sessions").select("session_id")))),
              QStringList{"d2"});
}

TEST_F(BackendClientTest, FailuresCarryTheHttpStatusAndTheDatabaseCode)
{
    // single() requires exactly one row, so finding none is an error here and not an empty answer:
    // PostgREST reports it as status 406 with PGRST116.
    const BackendResponse none =
        QCoro::waitFor(client().select(BackendQuery("sessions").eq("session_id", "missing").single()));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error->httpStatus, 406);
    EXPECT_EQ(none.error->code, "PGRST116");

    ASSERT_TRUE(QCoro::waitFor(client().insert("sessions", desktop.session("dup", "active"))).ok());
    const BackendResponse duplicate = QCoro::waitFor(client().insert("sessions", desktop.session("dup", "active")));
    ASSERT_FALSE(duplicate.ok());
    EXPECT_EQ(duplicate.error->httpStatus, 409);
    // 23505 is PostgreSQL's code for a unique violation, which arrives as HTTP 409.
    EXPECT_TRUE(duplicate.error->description().contains("23505"));
    EXPECT_TRUE(duplicate.error->description().contains("duplicate"));

    // Another device's row is refused by the access rules, not written.
    QJsonObject foreign = desktop.session("foreign", "active");
    foreign["device_id"] = "someone-else";
    const BackendResponse refused = QCoro::waitFor(client().insert("sessions", foreign));
    ASSERT_FALSE(refused.ok());
    // 42501 is PostgreSQL's code for insufficient privilege, which is also what a row-level
    // security refusal gives.
    EXPECT_EQ(refused.error->code, "42501");

    // Nothing is expected to listen on port 1, so the connection fails before any HTTP answer.
    // Status 0 marks that case, and the message has to say what went wrong.
    BackendClient unreachable(QUrl("http://127.0.0.1:1"), "key", nullptr);
    const BackendResponse down = QCoro::waitFor(unreachable.rpc("anything"));
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(down.error->httpStatus, 0);
    EXPECT_FALSE(down.error->message.isEmpty());
}

TEST_F(BackendClientTest, RemoteProceduresAnswerScalarsAndFunctionsTakeJsonBodies)
{
    const BackendResponse heartbeat = QCoro::waitFor(client().rpc(
        "touch_paired_device_heartbeat", {{"p_user_id", desktop.account}, {"p_device_id", desktop.device},
                                          {"p_device_name", "Desk"}, {"p_active_session_count", 2}}));
    ASSERT_TRUE(heartbeat.ok()) << heartbeat.error->description().toStdString();
    // The procedure answers a bare true, not an object or a row, so the client has to accept a
    // scalar as the whole JSON answer.
    EXPECT_EQ(heartbeat.value, QJsonValue(true));

    const QJsonArray projects{QJsonObject{{"project_path", "/p/one"}, {"project_name", "one"}, {"source", "scan"}},
                              QJsonObject{{"project_path", "/p/two"}, {"project_name", "two"}, {"source", "scan"}}};
    const BackendResponse synced = QCoro::waitFor(client().rpc(
        "sync_device_projects", {{"p_user_id", desktop.account}, {"p_device_id", desktop.device}, {"p_projects", projects}}));
    ASSERT_TRUE(synced.ok()) << synced.error->description().toStdString();
    // The answer is the number of projects sent, two here.
    EXPECT_EQ(synced.value, QJsonValue(2));

    const BackendResponse pushed = QCoro::waitFor(client().invoke(
        "push-notification", {{"type", "pairing_disconnected"}, {"user_id", desktop.account}, {"device_id", desktop.device}}));
    ASSERT_TRUE(pushed.ok()) << pushed.error->description().toStdString();
    EXPECT_TRUE(pushed.value.toObject().value("recorded").isDouble());
}

TEST(BackendCredentialTest, ATokenCloseToExpiryIsRenewedBeforeTheRequestAndKeptInTheKeychain)
{
    // One hour of validity is short enough to count as close to expiry, so the first request has
    // to renew the token.
    Desktop desktop(3600);
    const QString first = *desktop.credential->token();
    // The query itself doesn't matter; any request with this credential sets off the renewal, and
    // it must still succeed.
    const BackendResponse answer = QCoro::waitFor(
        desktop.client->select(BackendQuery("sessions").select("session_id")));
    ASSERT_TRUE(answer.ok());
    const QString renewed = *desktop.credential->token();
    EXPECT_NE(renewed, first);
    // The first token had one hour left, so an expiry more than 300 days away can only belong to a
    // newly issued one.
    EXPECT_GT(*BackendTokens::expiry(renewed), QDateTime::currentDateTimeUtc().addDays(300));
    // The renewed token must also reach the keychain, or a restart would bring back the old one.
    EXPECT_EQ(desktop.secrets.keychain.items.value({"com.vestibrook.pairing", "device_token"}), renewed.toUtf8());
}

// ── Realtime ─────────────────────────────────────────────────────────────────────────────────

namespace {

/// A channel of `realtime` asked to join for the `event`s of `table`, and what it told since.
struct Received {
    // The order matters: the table to watch is named before the join is sent, and the signals are
    // connected before it too, so no answer can be missed.
    Received(RealtimeClient& realtime, const QString& topic, const QString& event, const QString& table,
             const QString& filter = {})
        : channel(realtime.channel(topic))
    {
        channel->onPostgresChanges(event, table, filter);
        QObject::connect(channel, &RealtimeChannel::subscribed, [this] { subscribed = true; });
        QObject::connect(channel, &RealtimeChannel::changed, [this](const RealtimeChange& c) { changes.append(c); });
        QObject::connect(channel, &RealtimeChannel::closed, [this](const QString& reason) { closed << reason; });
        channel->subscribe();
    }
    // The connected lambdas hold this object's address, so a copy or a move would leave them
    // writing to the wrong one.
    Q_DISABLE_COPY_MOVE(Received)

    RealtimeChannel* const channel;
    QList<RealtimeChange> changes;
    bool subscribed = false;
    QStringList closed;
};

// Short intervals let a dropped connection come back within a test's wait: the first retry follows
// after 50 ms, the next after 100 ms.
RealtimeClient::Timing quickTiming()
{
    return {.heartbeatInterval = 200ms, .reconnectBackoff = {50ms, 100ms}};
}

}  // namespace

TEST_F(BackendClientTest, RealtimeDeliversInsertsUpdatesAndDeletesOfOwnRowsOnly)
{
    RealtimeClient realtime(client(), quickTiming());
    Received received(realtime, "public:sessions", "*", "sessions");
    ASSERT_TRUE(waitUntil([&] { return received.subscribed; }, 15s));

    Desktop other;
    // Written before the desktop's own rows, so a leaked delivery would most likely come first and
    // upset the order checked below.
    ASSERT_TRUE(QCoro::waitFor(other.client->insert("sessions", other.session("theirs", "active"))).ok());
    ASSERT_TRUE(QCoro::waitFor(client().insert("sessions", desktop.session("mine", "active"))).ok());
    ASSERT_TRUE(QCoro::waitFor(client().update(BackendQuery("sessions").eq("session_id", "mine"), {{"state", "idle"}})).ok());
    ASSERT_TRUE(QCoro::waitFor(client().remove(BackendQuery("sessions").eq("session_id", "mine"))).ok());
    // Waits for at least three changes, not exactly three, so that a surplus one fails the count
    // check below and doesn't leave the wait hanging.
    ASSERT_TRUE(waitUntil([&] { return received.changes.size() >= 3; }, 15s));
    processEventsFor(300ms);  // a stray delivery of the other account's row would arrive by now

    ASSERT_EQ(received.changes.size(), 3);
    EXPECT_EQ(received.changes[0].type, RealtimeChange::Type::insert);
    EXPECT_EQ(received.changes[0].record.value("session_id").toString(), "mine");
    EXPECT_EQ(received.changes[1].type, RealtimeChange::Type::update);
    EXPECT_EQ(received.changes[1].record.value("state").toString(), "idle");
    EXPECT_EQ(received.changes[2].type, RealtimeChange::Type::remove);
    // A delete says nothing but the row's opaque key, which the insert carried.
    EXPECT_EQ(received.changes[2].oldRecord, QJsonObject({{"row_key", received.changes[0].record.value("row_key")}}));
    EXPECT_EQ(received.changes[0].table, "sessions");
}

TEST_F(BackendClientTest, RealtimeReconnectsAfterTheConnectionDropsAndJoinsAgain)
{
    RealtimeClient realtime(client(), quickTiming());
    // The topic is just the channel's name: this one says "permissions" but watches the sessions
    // table, limited by the filter to this device's rows.
    Received received(realtime, "public:permissions", "INSERT", "sessions",
                      QStringLiteral("device_id=eq.") + desktop.device);
    ASSERT_TRUE(waitUntil([&] { return received.subscribed; }, 15s));

    // Cleared before the drop, so that the wait below can be met only by a second join. Waiting
    // for the disconnection first shows that the client noticed it.
    received.subscribed = false;
    BackendStandin::shared().dropRealtime();
    ASSERT_TRUE(waitUntil([&] { return !realtime.isConnected(); }, 10s));
    ASSERT_TRUE(waitUntil([&] { return received.subscribed; }, 15s));

    ASSERT_TRUE(QCoro::waitFor(client().insert("sessions", desktop.session("after-drop", "active"))).ok());
    ASSERT_TRUE(waitUntil([&] { return !received.changes.isEmpty(); }, 15s));
    EXPECT_EQ(received.changes[0].record.value("session_id").toString(), "after-drop");
    // A lost connection that is restored must not be reported as closed; the owner would otherwise
    // give up a channel that still works.
    EXPECT_TRUE(received.closed.isEmpty());

    received.channel->unsubscribe();
    // Checked without running the event loop, so unsubscribe() has to report the close before it
    // returns.
    EXPECT_EQ(received.closed, QStringList{"unsubscribed"});
}

TEST_F(BackendClientTest, ARefusedJoinEndsTheStream)
{
    RealtimeClient realtime(client(), quickTiming());
    Received received(realtime, "public:nothing", "*", "no_such_table");
    // Because the table does not exist, the join is refused, and the channel must say so through
    // closed instead of leaving its owner waiting.
    ASSERT_TRUE(waitUntil([&] { return !received.closed.isEmpty(); }, 15s));
    EXPECT_FALSE(received.subscribed);
}

TEST(RealtimeAccessTokenTest, AChannelJoinedBeforePairingFollowsTheAccountAfterPairingAndStopsAfterUnpairing)
{
    BackendStandin& standin = BackendStandin::shared();
    FakeSecrets secrets;
    auto credential = std::make_shared<KeychainCredential>(secrets.vault);
    // The credential is still empty, so the channel joins with nothing but the public key.
    BackendClient unpaired(standin.url(), standin.anonKey(), credential);
    RealtimeClient realtime(unpaired, quickTiming());
    int connectionChanges = 0;
    QObject::connect(&realtime, &RealtimeClient::connectedChanged, [&] { ++connectionChanges; });
    Received received(realtime, "public:sessions", "*", "sessions");
    ASSERT_TRUE(waitUntil([&] { return received.subscribed; }, 15s));

    Desktop desktop;
    // Hands the paired desktop's token to the client that joined earlier. The refresh then passes
    // it on over the open connection, without joining again.
    credential->replace(*desktop.credential->token());
    realtime.refreshAccessToken();
    ASSERT_TRUE(QCoro::waitFor(desktop.client->insert("sessions", desktop.session("paired", "active"))).ok());
    ASSERT_TRUE(waitUntil([&] { return !received.changes.isEmpty(); }, 15s));
    EXPECT_EQ(received.changes[0].record.value("session_id").toString(), "paired");

    credential->clear();
    realtime.refreshAccessToken();
    processEventsFor(200ms);  // the server takes the key before the next change
    ASSERT_TRUE(QCoro::waitFor(desktop.client->insert("sessions", desktop.session("unpaired", "active"))).ok());
    processEventsFor(300ms);  // a delivery to the unpaired channel would arrive by now
    // The count stays at the one change from the paired time, although the same account has
    // written a second row since.
    EXPECT_EQ(received.changes.size(), 1);
    EXPECT_EQ(connectionChanges, 1);  // connected once, never dropped
    EXPECT_TRUE(received.closed.isEmpty());
}

TEST(RealtimeAccessTokenTest, ARefusedTokenEndsTheStream)
{
    Desktop desktop;
    RealtimeClient realtime(*desktop.client, quickTiming());
    Received received(realtime, "public:sessions", "*", "sessions");
    ASSERT_TRUE(waitUntil([&] { return received.subscribed; }, 15s));

    // The string is not a valid token, so the server refuses it when the refresh sends it. The
    // channel has to end then, as it could receive nothing more for the account.
    desktop.credential->replace("not-a-token");
    realtime.refreshAccessToken();
    ASSERT_TRUE(waitUntil([&] { return !received.closed.isEmpty(); }, 15s));
    EXPECT_FALSE(received.channel->isJoined());
}
