// The mirror's permission and push collaborators, each through its own interface against the
// backend stand-in: the functions client, the permission rows, the permission publisher and the
// intake of the phone's decisions.

#include "backend/AccountLink.h"
#include "backend/BackendClient.h"
#include "backend/BackendCredential.h"
#include "backend/BackendRows.h"
#include "backend/DonePushNotifier.h"
#include "backend/FunctionsClient.h"
#include "backend/PermissionDecisionIntake.h"
#include "backend/PermissionPublisher.h"
#include "backend/PermissionRows.h"
#include "backend/PreferencesSync.h"
#include "backend/RealtimeClient.h"
#include "backend/RealtimeSubscriptions.h"
#include "backend/RemoteModeSync.h"
#include "backend/SessionRowMirror.h"
#include "platform/Clock.h"

#include "LiveDesk.h"
#include "support/BackendStandin.h"
#include "support/EventLoop.h"
#include "support/FakeKeychain.h"
#include "support/FakeMirrorHost.h"
#include "support/TempHome.h"

#include <QJsonArray>
#include <QUuid>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

/// The mirror's side of publishing and of the phone's decisions, recording what they ask of it.
struct RecordingPhoneHost final : PermissionPublisher::Host, PermissionDecisionIntake::Host {
    // Calls are kept in the order they came, so a test can compare the whole list or look for a
    // single entry.
    QStringList calls;

    // Builds a row in the "permission" state with both timestamps set to now. The agent type is
    // fixed to "Claude" whatever the conversation says, and the device comes from `deviceId`,
    // which the fixture has to set first.
    SessionRow sessionRow(const ConversationReader::ConversationInfo& conversation, const QString& userId) override
    {
        return {.userId = userId, .sessionId = conversation.sessionId, .agentType = "Claude",
                .projectName = conversation.projectName, .state = "permission",
                .lastModified = BackendRows::timestampText(QDateTime::currentDateTimeUtc()), .deviceId = deviceId,
                .updatedAt = BackendRows::timestampText(QDateTime::currentDateTimeUtc())};
    }
    void commitSessionRow(const SessionRow& row) override { calls << "commit " + row.sessionId; }
    QCoro::Task<> refreshLiveActivity(bool force) override
    {
        // The two texts differ so that an exact comparison tells a forced refresh from an ordinary
        // one.
        calls << (force ? "live activity forced" : "live activity");
        co_return;
    }
    QCoro::Task<> showResolvedLiveActivity(QString sessionId) override
    {
        calls << "resolved live activity " + sessionId;
        co_return;
    }
    void permissionSettled(const QString& sessionId) override { calls << "settled " + sessionId; }

    // Empty until the fixture's SetUp fills it in; rows built before that would carry no device.
    QString deviceId;
};

class MirrorCollaboratorsLiveTest : public PairedAccountTest {
protected:
    // A fresh id for each test, so that queries by session find just the rows this test made.
    QString sessionId = uniqueId("sess-");
    // The system's clock, not a fake: time passes for real in these tests, and their checks leave
    // seconds of room.
    std::shared_ptr<Clock> clock = Clock::system();

    [[nodiscard]] QJsonArray rows(const QString& table, const QString& filter)
    {
        return standin.service("GET", table + "?" + filter).json.toArray();
    }
    // The bodies of the push requests recorded for this device, oldest first. As they are read
    // anew on each call, a test can compare the count before and after a step.
    [[nodiscard]] QList<QJsonObject> pushes()
    {
        QList<QJsonObject> bodies;
        for (const QJsonValue& row : rows("push_requests", "order=id&function_name=eq.push-notification&device_id=eq." + device))
            bodies << row.toObject().value("body").toObject();
        return bodies;
    }
    // Inserts a waiting request without going through the publisher and returns the new row's id,
    // taken from the reply, or 0 if the reply holds no row. `createdAt` lets the caller make the
    // row fresh or long out of date.
    qint64 insertPending(const QString& tool, const QString& createdAt)
    {
        const QJsonObject row{{"user_id", account}, {"device_id", device}, {"session_id", sessionId},
                              {"tool_name", tool},   {"status", "pending"}, {"created_at", createdAt}};
        return standin.service("POST", "permissions", row).json.toArray().first().toObject().value("id").toInteger();
    }
};

TEST_F(MirrorCollaboratorsLiveTest, APushNamesTheAccountAndDeviceAndGoesNowhereWithoutAnAccount)
{
    // The caller passes just the type, the session and the extra field; the account and the device
    // in the body below are added by the client from its parts.
    FunctionsClient functions(mirrorParts());
    const auto sent = QCoro::waitFor(functions.push("done", sessionId, {{"agent_type", "claude"}}));
    // The optional tells whether a request was made at all, and ok() whether the backend accepted
    // it.
    ASSERT_TRUE(sent.has_value());
    EXPECT_TRUE(sent->ok());
    ASSERT_EQ(pushes().size(), 1);
    const QJsonObject body = pushes().first();
    EXPECT_EQ(body.value("type"), "done");
    EXPECT_EQ(body.value("session_id"), sessionId);
    EXPECT_EQ(body.value("user_id"), account);
    EXPECT_EQ(body.value("device_id"), device);
    EXPECT_EQ(body.value("agent_type"), "claude");

    // With the account cleared, push returns nothing instead of a failed reply.
    accountLink.clear();
    EXPECT_FALSE(QCoro::waitFor(functions.push("done", sessionId, {})).has_value());
    FunctionsClient offline({.client = nullptr, .deviceId = device, .account = accountLink, .clock = *clock});
    // The account is put back so that the missing client is the one reason left for the second
    // refusal.
    accountLink.adopt(account);
    EXPECT_FALSE(QCoro::waitFor(offline.push("done", sessionId, {})).has_value());
    // Still the one push from the start: neither refusal reached the backend.
    EXPECT_EQ(pushes().size(), 1);
}

TEST_F(MirrorCollaboratorsLiveTest, PermissionRowsGoneWhileTheirStaleCleanUpReadsLeaveTheRowsAlone)
{
    // Years older than the 600 seconds given below, so its age alone makes the row due for
    // clean-up.
    const qint64 stale = insertPending("Bash", "2020-01-01T00:00:00Z");
    bool gone = false;
    int checksAfterGone = 0;
    // Held by pointer so that the owner can be destroyed while its clean-up is still running.
    auto permissionRows = std::make_unique<PermissionRows>(accountLink, device);
    permissionRows->attach(client.get(), clock, [&](const QString&, const QString&, const std::optional<QString>&) {
        // Counts the checks made after the owner is gone. The flag and the counter are locals of
        // the test and outlive the coroutine, so a late call would be counted and not lost.
        checksAfterGone += gone ? 1 : 0;
        return false;
    });
    QCoro::Task<> cleanup = permissionRows->cleanupStalePermissions(600);  // suspended on its first read
    // Destroys the owner while the coroutine waits for its read. When the reply arrives, the
    // coroutine must notice this before it touches a member or the callback.
    permissionRows.reset();
    gone = true;
    // The orphaned task still has to come to an end; one that stayed suspended would keep this
    // wait from returning.
    QCoro::waitFor(std::move(cleanup));
    EXPECT_EQ(checksAfterGone, 0);
    // The row was due and the read went out, yet without its owner nothing may be written.
    EXPECT_EQ(rows("permissions", "id=eq." + QString::number(stale)).first().toObject().value("status"), "pending");

    // The same clean-up with its owner alive retires the row.
    PermissionRows kept(accountLink, device);
    // Again the callback says that no prompt is waiting, the same answer as above.
    kept.attach(client.get(), clock, [](const QString&, const QString&, const std::optional<QString>&) { return false; });
    QCoro::waitFor(kept.cleanupStalePermissions(600));
    // This half shows that the row really was due. Without it, the first half would also pass if
    // the clean-up skipped such rows for some other reason.
    EXPECT_EQ(rows("permissions", "id=eq." + QString::number(stale)).first().toObject().value("status"), "consumed");
}

/// The two owners of the phone's side of a prompt over one set of rows, each tested alone.
class PhonePermissionOwnersLiveTest : public MirrorCollaboratorsLiveTest {
protected:
    // The base has to run first, because it prepares the account and the client that are used
    // here.
    void SetUp() override
    {
        MirrorCollaboratorsLiveTest::SetUp();
        // Unlike in the clean-up test, each prompt counts as still waiting, so the rows aren't
        // taken for left-overs.
        permissionRows.attach(client.get(), clock,
                              [](const QString&, const QString&, const std::optional<QString>&) { return true; });
        appHost->onHasPendingPermissionPrompt = [](const QString&, const QString&, const std::optional<QString>&) {
            return true;
        };
        // The host's answer comes at once, inside the call. A test that needs a late answer
        // replaces this callback.
        appHost->onRemotePermissionDecision = [this](const QString& sid, const QString& tool, const QString&,
                                                     const QString& decision,
                                                     std::function<void(RemoteDecisionOutcome)> done) {
            delivered << sid + " " + tool + " " + decision;
            done(RemoteDecisionOutcome::delivered);
        };
        mirror.deviceId = device;
    }

    // The tool and the description are the same on each call, so the key is what sets one request
    // apart from another: "#1" and "#2" are two requests with equal text.
    void publish(const QString& dedupKey, const std::optional<QDateTime>& receivedAt = std::nullopt)
    {
        const ConversationReader::ConversationInfo conversation{.projectName = "project",
                                                                .projectPath = "/home/dev/project",
                                                                .sessionId = sessionId,
                                                                .agentType = ConversationReader::AgentType::claude};
        QCoro::waitFor(publisher.publish(
            conversation, {.tool = "Bash", .description = "ls", .dedupKey = dedupKey, .receivedAt = receivedAt}));
    }
    // Sorted by id, so index 0 is the row published first. The checks by index below depend on
    // this.
    [[nodiscard]] QJsonArray permissionRowsOfSession() { return rows("permissions", "order=id&session_id=eq." + sessionId); }

    PermissionRows permissionRows{accountLink, device};
    FunctionsClient functions{mirrorParts()};
    std::shared_ptr<FakeMirrorHost> appHost = std::make_shared<FakeMirrorHost>();
    std::shared_ptr<MirrorHost> host = appHost;
    QStringList delivered;
    RecordingPhoneHost mirror;
    // Stands last because it is given the rows, the functions client, the host and the recorder,
    // which must be constructed before it and destroyed after it.
    PermissionPublisher publisher{mirrorParts(*clock), permissionRows, functions, host, mirror};
};

TEST_F(PhonePermissionOwnersLiveTest, ThePublisherPushesEachRequestOnceAndRetiresItsRowsWithTheAnswerGivenHere)
{
    // The first publication has to do everything at once: one permission row, one session row, one
    // push and the session marked as presented.
    publish("Bash|ls#1");
    ASSERT_EQ(permissionRowsOfSession().size(), 1);
    EXPECT_EQ(permissionRowsOfSession()[0].toObject().value("status"), "pending");
    EXPECT_EQ(rows("sessions", "session_id=eq." + sessionId).size(), 1);
    ASSERT_EQ(pushes().size(), 1);
    EXPECT_EQ(pushes()[0].value("type"), "permission");
    // The push carries the id of the row, which ties the phone's prompt to the row its answer will
    // be written to.
    EXPECT_EQ(pushes()[0].value("permission_id"), permissionRowsOfSession()[0].toObject().value("id"));
    EXPECT_TRUE(mirror.calls.contains("commit " + sessionId));
    EXPECT_TRUE(publisher.presentedAt(sessionId));

    // The same request again is a row of its own but no second push.
    mirror.calls.clear();
    publish("Bash|ls#1");
    EXPECT_EQ(permissionRowsOfSession().size(), 2);
    EXPECT_EQ(pushes().size(), 1);
    // The list was cleared, so this is all that the repeat asked of the mirror: the session row
    // and an unforced refresh of the live activity.
    EXPECT_EQ(mirror.calls, (QStringList{"commit " + sessionId, "live activity"}));

    // Once the phone's decision reached the agent, a new request of the same text is pushed anew.
    publisher.noteDecisionDelivered(sessionId, "Bash", "ls");
    // The delivered decision ends the presentation, and from here on the session counts as
    // resolved.
    EXPECT_FALSE(publisher.presentedAt(sessionId));
    // The decision was noted just now, so it lies well after a point ten seconds back.
    EXPECT_TRUE(publisher.isResolvedSince(sessionId, clock->now().addSecs(-10)));
    // The third row and the second push. Tool and text are those of the first request; what lets
    // the push through is the decision noted above.
    publish("Bash|ls#2");
    EXPECT_EQ(pushes().size(), 2);
    EXPECT_FALSE(publisher.isResolvedSince(sessionId, clock->now().addSecs(-10))) << "a new request is presented";

    // Answered here: the first request's rows keep that answer; the later request keeps its row.
    QCoro::waitFor(publisher.retireAnswered(sessionId, "Bash|ls#1", "Bash", "ls", clock->now().addSecs(-5),
                                            clock->now(), "deny"));
    // The rows were published under the keys #1, #1 and #2, in that order. Retiring "#1" has to
    // take the first two and leave the third, although all three have the same tool and text.
    const QJsonArray retired = permissionRowsOfSession();
    ASSERT_EQ(retired.size(), 3);
    EXPECT_EQ(retired[0].toObject().value("status"), "consumed");
    EXPECT_EQ(retired[1].toObject().value("status"), "consumed");
    EXPECT_EQ(retired[2].toObject().value("status"), "pending");
    // The status "consumed" doesn't say what was decided, so the publisher keeps the answer by row
    // id, for whoever asks about that row later.
    const std::optional<PermissionPublisher::Resolution> answered =
        publisher.rowResolution(retired[0].toObject().value("id").toInteger());
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->decision, "deny");
    // A row that is still waiting has no resolution, even though it belongs to the same session.
    EXPECT_FALSE(publisher.rowResolution(retired[2].toObject().value("id").toInteger()));

    // The answered request asked again is not published: its answer stands.
    publish("Bash|ls#1");
    // The count stays at three: once the answer is known, its key adds no new row.
    EXPECT_EQ(permissionRowsOfSession().size(), 3);
}

TEST_F(PhonePermissionOwnersLiveTest, TheIntakeDeliversThePhonesDecisionOnceAndSettlesItsRow)
{
    // The poll interval is short enough for several rounds within the waits of this test.
    PermissionDecisionIntake intake(mirrorParts(*clock), permissionRows, publisher, host, mirror, 100ms);
    QStringList reached;
    QObject::connect(&intake, &PermissionDecisionIntake::decisionDelivered,
                     [&](const QString& sid, const QString& tool, const QString& description) {
                         // The brackets make an empty description visible in the comparison.
                         reached << sid + " " + tool + " [" + description + "]";
                     });
    const qint64 rowId = insertPending("Bash", BackendRows::timestampText(QDateTime::currentDateTimeUtc()));
    intake.startDecisionPolling(sessionId);  // no channel: the poll brings the answer

    // Written as the phone's account and not through the service access, so the change arrives the
    // way a phone makes it: the status and the decision together.
    standin.phone(account, "PATCH", "permissions?id=eq." + QString::number(rowId),
                  QJsonObject{{"status", "approved"}, {"decision", "allow"}});
    // The checks that follow read their results at once. That works as long as this call comes
    // after the delivery, the settling and the row update, so it marks the end of the whole path.
    ASSERT_TRUE(waitUntil([&] { return mirror.calls.contains("resolved live activity " + sessionId); }, 5s));
    EXPECT_EQ(delivered, QStringList{sessionId + " Bash allow"});
    // insertPending writes no description, so the signal reports an empty one.
    EXPECT_EQ(reached, QStringList{sessionId + " Bash []"});
    EXPECT_TRUE(mirror.calls.contains("settled " + sessionId));
    EXPECT_EQ(rows("permissions", "id=eq." + QString::number(rowId)).first().toObject().value("status"), "consumed");

    // The same decision again within moments is not handed over twice, unless the account changed.
    EXPECT_EQ(QCoro::waitFor(intake.deliverRemoteDecision(sessionId, "allow", "Bash", "")),
              RemoteDecisionOutcome::alreadyDelivered);
    // Forgetting the account also drops the memory of what was delivered, so the very same
    // decision goes through once more.
    intake.forgetAccount();
    EXPECT_EQ(QCoro::waitFor(intake.deliverRemoteDecision(sessionId, "allow", "Bash", "")),
              RemoteDecisionOutcome::delivered);
    // Three decisions were made and two handed over; the repeat in between was answered without
    // asking the host.
    EXPECT_EQ(delivered.size(), 2);

    // Once the poll stops, an answer waits for a channel.
    intake.stopDecisionPolling(sessionId);
    // Another tool than before, so that the silence below can't be put down to a repeated
    // decision.
    const qint64 unheard = insertPending("Edit", BackendRows::timestampText(QDateTime::currentDateTimeUtc()));
    standin.phone(account, "PATCH", "permissions?id=eq." + QString::number(unheard),
                  QJsonObject{{"status", "approved"}, {"decision", "allow"}});
    processEventsFor(500ms);  // five poll intervals
    EXPECT_EQ(delivered.size(), 2);
    // The answer isn't lost. It stays "approved" in its row, ready for whichever way of listening
    // comes next.
    EXPECT_EQ(rows("permissions", "id=eq." + QString::number(unheard)).first().toObject().value("status"), "approved");
}

TEST_F(PhonePermissionOwnersLiveTest, TheRealtimeChannelHandsOverAnswersOnlyWhileItsIntakeLives)
{
    RealtimeSubscriptions realtime(*client, 1h);
    // With a poll interval of an hour, an answer that arrives within the test can only have come
    // over the channel.
    auto intake =
        std::make_unique<PermissionDecisionIntake>(mirrorParts(*clock), permissionRows, publisher, host, mirror, 1h);
    intake->subscribe(realtime);
    // The phone must not answer before the channel is joined, since a change made earlier might
    // not be reported on it.
    ASSERT_TRUE(waitUntil([&] { return realtime.isJoined(RealtimeSubscriptions::Purpose::permissions); }, 5s));
    // Plays one prompt from start to answer, a waiting row that the phone then allows, and returns
    // the row's id for the later check.
    const auto phoneAllows = [&](const QString& tool) {
        const qint64 rowId = insertPending(tool, BackendRows::timestampText(QDateTime::currentDateTimeUtc()));
        standin.phone(account, "PATCH", "permissions?id=eq." + QString::number(rowId),
                      QJsonObject{{"status", "approved"}, {"decision", "allow"}});
        return rowId;
    };
    phoneAllows("Bash");
    ASSERT_TRUE(waitUntil([&] { return delivered.size() == 1; }, 5s));

    // The intake goes while `realtime` stays joined, so the next change still arrives at the
    // subscription but must not reach the dead object.
    intake.reset();
    const qint64 unheard = phoneAllows("Edit");
    // Nothing is expected to happen, so there is no condition to wait for; half a second gives a
    // wrong delivery time to show.
    processEventsFor(500ms);
    EXPECT_EQ(delivered, QStringList{sessionId + " Bash allow"});
    EXPECT_EQ(rows("permissions", "id=eq." + QString::number(unheard)).first().toObject().value("status"), "approved");
}

TEST_F(PhonePermissionOwnersLiveTest, ADeliveryThatEndsAfterTheIntakeIsGoneTouchesNothing)
{
    // Keeps the host's completion callback, so that the test decides when the delivery ends.
    std::function<void(RemoteDecisionOutcome)> answerLater;
    appHost->onRemotePermissionDecision = [&](const QString&, const QString&, const QString&, const QString&,
                                              std::function<void(RemoteDecisionOutcome)> done) {
        answerLater = std::move(done);
    };
    auto intake =
        std::make_unique<PermissionDecisionIntake>(mirrorParts(*clock), permissionRows, publisher, host, mirror, 1h);
    // Runs up to the question to the host and is then suspended, which is why `answerLater` can be
    // checked right away without the event loop.
    QCoro::Task<RemoteDecisionOutcome> delivery = intake->deliverRemoteDecision(sessionId, "allow", "Bash", "");
    ASSERT_TRUE(answerLater);
    // The order matters: the intake is destroyed first and the answer comes second, so the
    // coroutine resumes without its owner.
    intake.reset();
    answerLater(RemoteDecisionOutcome::delivered);
    // The caller still gets the host's outcome. Past the resumption, the coroutine may use just
    // what it holds itself and not the members of the intake.
    EXPECT_EQ(QCoro::waitFor(std::move(delivery)), RemoteDecisionOutcome::delivered);
}

TEST_F(MirrorCollaboratorsLiveTest, ADoneTurnIsPushedOnceWithTheStyleAndNeverForAMutedProject)
{
    FunctionsClient functions(mirrorParts());
    PreferencesSync preferences(accountLink, userSettings.manager);
    // The style is set here and looked for in the push body below; the row itself doesn't carry
    // it.
    preferences.setCharacterStyle("robot");
    preferences.setMutedProjects({"quiet"});
    SessionRowMirror sessionRows;
    DonePushNotifier notifier(functions, preferences, sessionRows, *clock);
    // Builds a finished turn for the current session. `sessionId` is read when the lambda runs, so
    // a new id assigned later is picked up.
    const auto finished = [&](const QString& project, const QString& answer) {
        return SessionRow{.userId = account, .sessionId = sessionId, .agentType = "Claude", .projectName = project,
                          .state = "completed", .lastUserMessage = "fix it", .lastAssistantMessage = answer,
                          .lastModified = BackendRows::timestampText(clock->now()),
                          .lastUserMessageTime = BackendRows::timestampText(clock->now())};
    };
    // The row is committed first, as an argument, and `decide` then judges it by what that commit
    // returned. This joins both steps into one record, the form that pushDecided takes.
    const auto commit = [&](const SessionRow& row) {
        return SessionUploadCommit{.row = row, .shouldPushDone = notifier.decide(row, sessionRows.commit(row))};
    };
    // The session has to be seen at work first: the push belongs to the change from "active" to
    // "completed", and this row supplies the earlier state.
    SessionRow working = finished("loud", QString());
    working.state = "active";
    (void)commit(working);

    const SessionUploadCommit done = commit(finished("loud", "fixed"));
    EXPECT_TRUE(done.shouldPushDone);
    EXPECT_FALSE(commit(finished("loud", "fixed")).shouldPushDone) << "a turn is announced once";
    // Deciding sends nothing yet; the push goes out here, from the decided commits.
    QCoro::waitFor(notifier.pushDecided({done}));
    ASSERT_EQ(pushes().size(), 1);
    const QJsonObject body = pushes().first();
    EXPECT_EQ(body.value("type"), "done");
    EXPECT_EQ(body.value("project_name"), "loud");
    EXPECT_EQ(body.value("assistant_message"), "fixed");
    EXPECT_EQ(body.value("character_style"), "robot");

    // A new session, so that the turn already announced can't be the reason for the missing push.
    sessionId = uniqueId("sess-");
    // `working` is a copy made earlier and still holds the old id, so it has to be changed by
    // hand.
    working.sessionId = sessionId;
    working.projectName = "quiet";
    (void)commit(working);
    const SessionUploadCommit muted = commit(finished("quiet", "done"));
    // The mute doesn't enter into this decision, which is still true. It takes effect in
    // pushDecided, where the project is left out.
    EXPECT_TRUE(muted.shouldPushDone);
    QCoro::waitFor(notifier.pushDecided({muted}));
    // Still the one push of the "loud" project.
    EXPECT_EQ(pushes().size(), 1);
}


class RemoteModeSyncLiveTest : public PairedAccountTest {
protected:
    std::shared_ptr<FakeMirrorHost> fake = std::make_shared<FakeMirrorHost>();
    std::shared_ptr<MirrorHost> host = fake;
    RemoteModeSync remoteMode{mirrorParts(), host};

    // Names the row by account and device, so reads and changes touch this test's own device row
    // and no other.
    [[nodiscard]] QString devicePath() const
    {
        return QStringLiteral("paired_devices?user_id=eq.%1&device_id=eq.%2").arg(account, device);
    }
    // Read from the backend on each call, so it shows what was really stored and not what the
    // object under test believes. Without a matching row it is an empty object.
    [[nodiscard]] QJsonObject deviceRow() { return standin.service("GET", devicePath()).json[0].toObject(); }
};

TEST_F(RemoteModeSyncLiveTest, ReadsAnythingButTrueAsFalseAndOnlyTheOwnRowKeyDisconnects)
{
    // Three states are needed: true, false and not told at all. A plain bool would mix up an
    // ignored change with a change to false.
    std::optional<bool> told;
    int disconnects = 0;
    fake->onRemoteModeChanged = [&](bool enabled) { told = enabled; };
    fake->onDisconnectedByRemote = [&] { ++disconnects; };
    using Type = RealtimeChange::Type;
    struct Case {
        const char* name;
        Type type;
        // Goes into the new record or, for a removal, into the old one.
        QJsonObject row;
        std::optional<bool> told;
        int disconnects;
    };
    const QJsonObject ownKey{{"user_id", account}, {"device_id", device}};
    // The backend assigns the row key, so it has to be read from there; the removal cases are
    // compared with it.
    const QJsonValue rowKey = deviceRow().value("row_key");
    ASSERT_TRUE(rowKey.isString());
    // Takes the row by value and returns the changed copy, so `ownKey` stays as it is for the next
    // case. Inserting under a key that is already there replaces its value, which is how the cases
    // for another device and another account are made.
    const auto with = [](QJsonObject row, const char* key, const QJsonValue& value) {
        row.insert(QLatin1String(key), value);
        return row;
    };
    // An update counts when both account and device match. The mode is then true for the JSON
    // value true alone: the text "true", null and a missing field all tell false. An insert tells
    // nothing. A removal is judged by `row_key`, so an old row with the right account and device
    // but no key doesn't disconnect.
    const Case cases[] = {
        // The own row's change also tells its key.
        {"mode true", Type::update, with(with(ownKey, "row_key", rowKey), "remote_mode", true), true, 0},
        {"mode as text", Type::update, with(ownKey, "remote_mode", "true"), false, 0},
        {"mode null", Type::update, with(ownKey, "remote_mode", QJsonValue::Null), false, 0},
        {"mode missing", Type::update, ownKey, false, 0},
        {"other device", Type::update, with(with(ownKey, "device_id", "desk-other"), "remote_mode", true), {}, 0},
        {"other account", Type::update, with(with(ownKey, "user_id", "acct-other"), "remote_mode", true), {}, 0},
        {"no device id", Type::update, QJsonObject{{"user_id", account}, {"remote_mode", true}}, {}, 0},
        {"insert", Type::insert, with(ownKey, "remote_mode", true), {}, 0},
        {"empty old row", Type::remove, QJsonObject{}, {}, 0},
        {"old row of the former key columns", Type::remove, ownKey, {}, 0},
        {"row key not text", Type::remove, QJsonObject{{"row_key", 7}}, {}, 0},
        {"another row's key", Type::remove, QJsonObject{{"row_key", QUuid::createUuid().toString(QUuid::WithoutBraces)}}, {}, 0},
        {"own row key", Type::remove, QJsonObject{{"row_key", rowKey}}, {}, 1},
    };
    for (const Case& c : cases) {
        // Both results start afresh for each case, or a call from an earlier one would count for
        // the next.
        told.reset();
        disconnects = 0;
        RealtimeChange change;
        change.type = c.type;
        change.table = QStringLiteral("paired_devices");
        (c.type == Type::remove ? change.oldRecord : change.record) = c.row;
        // The results are checked right after this call without running the event loop, so the
        // host has to be told before it returns.
        remoteMode.handlePairedDeviceChange(change);
        EXPECT_EQ(told, c.told) << c.name;
        EXPECT_EQ(disconnects, c.disconnects) << c.name;
    }
}

TEST_F(RemoteModeSyncLiveTest, AtStartASwitchKeepsAwakeOrIsClearedOnceLapsed)
{
    // Two passes around the present moment: a switch that runs out in a minute is still valid, one
    // that ran out a minute ago has lapsed.
    for (const auto& [offset, expectAwake] : {std::pair{60, true}, std::pair{-60, false}}) {
        const QString expiry = QDateTime::currentDateTimeUtc().addSecs(offset).toString(Qt::ISODate);
        standin.service("PATCH", devicePath(), QJsonObject{{"remote_mode", true}, {"remote_mode_expires_at", expiry}});
        std::optional<bool> awake;
        fake->onRemoteModeChanged = [&](bool enabled) { awake = enabled; };
        QCoro::waitFor(remoteMode.checkOnStartup());
        // Not being told counts as not awake, so the lapsed pass allows both silence and an
        // explicit false.
        EXPECT_EQ(awake.value_or(false), expectAwake) << offset;
        // The backend row has to follow: it stays on in the first pass and is written back to off
        // in the second.
        EXPECT_EQ(deviceRow().value("remote_mode").toBool(), expectAwake) << offset;
    }

    QCoro::waitFor(remoteMode.resetExpiry());
    const QDateTime lapse = QDateTime::fromString(deviceRow().value("remote_mode_expires_at").toString(), Qt::ISODate);
    // The new expiry lies six hours ahead, 21600 seconds, with a minute's room for the time the
    // calls take.
    EXPECT_NEAR(QDateTime::currentDateTimeUtc().secsTo(lapse), 6 * 3600, 60);
    // The lapsed pass left the switch off, so a reset that also turned it on would show here.
    EXPECT_FALSE(deviceRow().value("remote_mode").toBool()) << "the switch itself is left alone";
}

}  // namespace
