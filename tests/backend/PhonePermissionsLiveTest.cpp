// The phone's side of the prompts waiting here, through the mirror, against the backend stand-in:
// a request published as the phone sees it, the phone's decision taken back by the realtime
// channel or the poll, and the rows retired.

#include "backend/BackendMirror.h"
#include "backend/PermissionRows.h"
#include "backend/PermissionDecisionIntake.h"
#include "backend/PermissionPublisher.h"
#include "platform/Paths.h"

#include "LiveDesk.h"
#include "support/EventLoop.h"
#include "support/FakeMirrorHost.h"
#include "support/LogCapture.h"
#include "support/TestSettings.h"

#include <QFile>
#include <QJsonArray>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using Outcome = RemoteDecisionOutcome;

namespace {

// One call of the host's remote decision handler with the arguments it was given. Tests count
// these as well as read them, since delivering an answer twice is as wrong as not delivering it.
struct Decision {
    QString sessionId;
    QString tool;
    QString description;
    QString decision;
};

class PhonePermissionsLiveTest : public ::testing::Test {
protected:
    TempHome home;
    TestSettings userSettings;
    PairedDevice paired;
    const QString& account = paired.account;
    const QString& device = paired.device;
    // Not constant on purpose: conversation() and permissionRows() read the current value, so a
    // test that assigns a new id moves both publishing and reading to another session.
    QString sessionId = uniqueId("sess-");
    BackendStandin& standin = BackendStandin::shared();
    /// What the agent side answers a decision with.
    Outcome answer = Outcome::delivered;
    // Filled before the outcome is handed back, so an entry stands for an attempt, whether or not
    // the attempt was answered as delivered.
    QList<Decision> decisions;

    // Builds a paired uploader and lets its event loop run once. The interval only sets how often
    // decisions are polled; no session is polled for until startDecisionPolling() names it, so
    // tests using this method directly see no polling of their session.
    std::unique_ptr<BackendMirror> makeUploader(std::chrono::milliseconds pollInterval = 200ms)
    {
        BackendMirror::Environment environment = quietDeskEnvironment(paired.credential, device);
        // Short delays keep the waits in these tests small; a dropped channel is subscribed again
        // soon after the socket is back.
        environment.resubscribeDelay = 50ms;
        environment.decisionPollInterval = pollInterval;
        auto uploader = std::make_unique<BackendMirror>(std::move(environment), userSettings.manager, nullptr);
        uploader->setUserId(account, false);
        // Answers synchronously with whatever `answer` holds at that moment, so a test has to set
        // `answer` before the phone responds. The handler is in place before the event loop runs
        // below, and it captures the fixture, which outlives the uploader local to a test.
        fakeHost(*uploader).onRemotePermissionDecision = [this](const QString& sid, const QString& tool, const QString& description,
                                                      const QString& decision, std::function<void(Outcome)> done) {
            decisions.append({sid, tool, description, decision});
            done(answer);
        };
        processEventsFor(300ms);  // the permission channel joins with the device token
        return uploader;
    }

    /// An uploader that also polls for this session's decisions.
    std::unique_ptr<BackendMirror> pollingUploader(std::chrono::milliseconds pollInterval = 200ms)
    {
        auto uploader = makeUploader(pollInterval);
        // Polling is started for the session id of this moment; assigning `sessionId` later does
        // not move it.
        uploader->permissionDecisions().startDecisionPolling(sessionId);
        return uploader;
    }

    // The session as it looks while a prompt is open. Its `permission` state is what the sessions
    // row is expected to show after publishing and to leave once no request waits.
    [[nodiscard]] ConversationReader::ConversationInfo conversation() const
    {
        return {.projectName = "project", .projectPath = "/home/dev/project", .sessionId = sessionId,
                .lastModified = QDateTime::currentDateTimeUtc(), .state = ConversationReader::SessionState::permission,
                .agentType = ConversationReader::AgentType::claude};
    }

    // Blocks until the publication has finished, so rows and pushes can be read straight
    // afterwards. The key is made from the tool alone: publishing "make" and then "make test" for
    // Bash gives two descriptions under the one key "Bash|key", while Edit gets "Edit|key".
    void publish(BackendMirror& uploader, const QString& tool, const std::optional<QString>& description)
    {
        QCoro::waitFor(uploader.permissionPublisher().publish(
            conversation(), {.tool = tool, .description = description, .dedupKey = tool + "|key"}));
    }

    // Rows of the current session in every status and from every device, oldest first, so index 0
    // is the first one written.
    [[nodiscard]] QJsonArray permissionRows() const
    {
        return standin.service("GET", "permissions?order=id&session_id=eq." + sessionId).json.toArray();
    }

    /// Publishes each (tool, description) request in turn: the ids of the session's rows then, oldest first.
    QList<qint64> publishRequests(BackendMirror& uploader, std::initializer_list<std::pair<QString, QString>> requests)
    {
        for (const auto& [tool, description] : requests)
            publish(uploader, tool, description);
        // Read back after the last publication, so the list holds every row of the session,
        // including any written before this call.
        QList<qint64> ids;
        for (const QJsonValue& row : permissionRows())
            ids << row["id"].toInteger();
        return ids;
    }

    /// What the phone's live activity was sent, oldest first.
    [[nodiscard]] QList<QJsonObject> liveActivityStates() const
    {
        QList<QJsonObject> states;
        const QJsonArray rows = standin
            .service("GET", "push_requests?order=id&select=body&function_name=eq.update-live-activity&user_id=eq." + account)
            .json.toArray();
        for (const QJsonValue& row : rows)
            states << row["body"]["content_state"].toObject();
        return states;
    }

    // Holds dismissals as well as new requests, since both go through the same function; tests
    // tell them apart by the body's `type`.
    [[nodiscard]] QJsonArray pushes() const
    {
        return standin
            .service("GET", "push_requests?order=id&select=body&function_name=eq.push-notification&device_id=eq." + device)
            .json.toArray();
    }

    // Writes with the account's own access, as the phone would, and not through the service access
    // used to read rows. Status and decision go together: "approved" with "allow", "denied" with
    // "deny".
    void phoneAnswers(qint64 rowId, const QString& status, const QString& decision)
    {
        const auto answered = standin.phone(account, "PATCH", "permissions?id=eq." + QString::number(rowId),
                                            QJsonObject{{"status", status}, {"decision", decision},
                                                        {"responded_at", QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}});
        // A fatal assertion in a helper only leaves the helper. The test goes on, and its next
        // wait would then run into its timeout.
        ASSERT_LT(answered.status, 300) << answered.json.toString().toStdString();
    }

    // A row that does not exist reads as an empty string, which equals none of the statuses the
    // tests wait for.
    [[nodiscard]] QString rowStatus(qint64 rowId) const
    {
        return standin.service("GET", "permissions?id=eq." + QString::number(rowId)).json[0]["status"].toString();
    }

    // Reads the whole log afresh. Tests keep its size as a mark and later take mid(mark) to look
    // only at what was added. A log that cannot be read comes back empty, so a check that
    // something is absent needs a check beside it that something is present.
    [[nodiscard]] static QString realtimeLog()
    {
        QFile file(Paths::runtimeFile("vestibrook-realtime.log").value_or(QString()));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
};

}  // namespace

// Two publications under one key make two rows but a single push. The dismissal clears the way, so
// the third publication pushes again: one push, then two with the dismissal, then three.
TEST_F(PhonePermissionsLiveTest, APublishedRequestIsOnePendingRowAndOnePushUntilItIsResolved)
{
    auto uploader = makeUploader();
    // Carries terminal colour codes, to show that the push text is stripped while the dismissal
    // keeps the description unchanged.
    const QString description = "rm -rf \x1b[31mbuild\x1b[0m";
    publish(*uploader, "Bash", description);
    publish(*uploader, "Bash", description);  // the deferred sync of the same request

    const QJsonArray rows = permissionRows();
    // Fatal, because the lines below index into the rows.
    ASSERT_EQ(rows.size(), 2) << "each publication is a row; the phone shows the newest";
    EXPECT_EQ(rows[0]["status"], "pending");
    EXPECT_EQ(rows[0]["device_id"], device);
    const QJsonArray pushed = pushes();
    ASSERT_EQ(pushed.size(), 1) << "one request, one push";
    const QJsonObject body = pushed[0]["body"].toObject();
    EXPECT_EQ(body["type"], "permission");
    EXPECT_EQ(body["description"], "rm -rf build") << "no terminal codes reach the phone";
    EXPECT_EQ(body["agent_type"], "Claude");
    // The push belongs to the first publication, so it names the first row's id and not that of
    // the newer row.
    EXPECT_EQ(body["permission_id"].toInteger(), rows[0]["id"].toInteger());
    EXPECT_EQ(standin.service("GET", "sessions?session_id=eq." + sessionId).json[0]["state"], "permission");

    // Resolved here, the same request asked again later is news again.
    QCoro::waitFor(uploader->permissionPublisher().pushResolvedDismiss(sessionId, "Bash", description, std::nullopt));
    // Same tool, text and key as before. Without the dismissal just sent, this would add a row and
    // no push.
    publish(*uploader, "Bash", description);
    const QJsonArray after = pushes();
    ASSERT_EQ(after.size(), 3);
    EXPECT_EQ(after[1]["body"]["type"], "permission_resolved");
    EXPECT_EQ(after[1]["body"]["description"], description) << "the dismissal names the request as it is";
    EXPECT_EQ(after[2]["body"]["type"], "permission");

    // A question is no permission: nothing is published.
    publish(*uploader, " AskUserQuestion\n", "Which colour?");
    // Three rows are the two early publications and the one after the dismissal. The question adds
    // none, although its tool name comes with a space before it and a line break after it.
    EXPECT_EQ(permissionRows().size(), 3);
}

// The resolution is recorded before publish() runs, and under exactly the key publish() builds for
// Bash. With any other key the request would count as new, and a row would be written.
TEST_F(PhonePermissionsLiveTest, TheRequestResolvedWhilePublishingIsWithdrawnAndNotPushed)
{
    auto uploader = makeUploader();
    uploader->permissionPublisher().markResolved(sessionId, "Bash|key", QDateTime::currentDateTimeUtc());
    publish(*uploader, "Bash", "ls");
    EXPECT_TRUE(permissionRows().isEmpty()) << "skipped before any row is written";
    EXPECT_TRUE(pushes().isEmpty());
}

// The channel and the 200ms poll run side by side here, so both can see the same answer. The test
// holds them to one delivery, one retired row and a session that leaves the permission state.
TEST_F(PhonePermissionsLiveTest, ThePhonesDecisionIsDeliveredOnceAndRetiresTheRow)
{
    auto uploader = pollingUploader();
    publish(*uploader, "Bash", std::nullopt);
    const qint64 rowId = permissionRows().at(0)["id"].toInteger();

    phoneAnswers(rowId, "approved", "allow");
    // The row becomes "consumed" only after the agent side has answered the decision, so the
    // recorded decision can be read right after this wait.
    ASSERT_TRUE(waitUntil([&] { return rowStatus(rowId) == "consumed"; }, 10s));
    ASSERT_EQ(decisions.size(), 1) << "the channel and the poll both saw it; it went to the agent once";
    EXPECT_EQ(decisions[0].sessionId, sessionId);
    EXPECT_EQ(decisions[0].tool, "Bash");
    EXPECT_EQ(decisions[0].decision, "allow");
    EXPECT_TRUE(waitUntil([&] {
        return standin.service("GET", "sessions?session_id=eq." + sessionId).json[0]["state"] != "permission";
    }, 5s)) << "no request left: the session leaves the permission state";

    // A late sighting of the same answer is no second delivery.
    EXPECT_EQ(QCoro::waitFor(uploader->permissionDecisions().deliverRemoteDecision(sessionId, "allow", "Bash", "")), Outcome::alreadyDelivered);
    // The request was published with no description and the late sighting names an empty one. Both
    // have to count as the same request, or the handler would be called a second time.
    EXPECT_EQ(decisions.size(), 1);
}

// Follows the number of updates sent: one for the request, a second when it is published again
// with new session content, a third when the phone answers.
TEST_F(PhonePermissionsLiveTest, TheLiveActivityShowsThePublishedRequestAndThenTheAnswer)
{
    auto uploader = pollingUploader();
    publish(*uploader, "Bash", "make");
    const qint64 rowId = permissionRows().at(0)["id"].toInteger();
    // Fatal, as the checks below read the first state.
    ASSERT_EQ(liveActivityStates().size(), 1) << "beside the push";
    EXPECT_EQ(liveActivityStates()[0]["state"], "permission");
    EXPECT_EQ(liveActivityStates()[0]["permissionTool"], "Bash");
    EXPECT_EQ(liveActivityStates()[0]["permissionId"].toInteger(), rowId);

    // Asked again while its push went out before: no second push, but the live activity
    // catches up with what changed in the session meanwhile.
    ConversationReader::ConversationInfo later = conversation();
    // Tool, description and key stay the same; only the session's last message differs, and it is
    // what the second update shows as its details.
    later.lastUserMessage = "and run the tests";
    QCoro::waitFor(uploader->permissionPublisher().publish(later, {.tool = "Bash", .description = "make", .dedupKey = "Bash|key"}));
    EXPECT_EQ(pushes().size(), 1);
    ASSERT_EQ(liveActivityStates().size(), 2);
    EXPECT_EQ(liveActivityStates()[1]["details"], "and run the tests");

    // Answered from the phone with nothing else waiting: the session shows as working at once.
    phoneAnswers(rowId, "approved", "allow");
    ASSERT_TRUE(waitUntil([&] { return rowStatus(rowId) == "consumed"; }, 10s));
    // Retiring the row and refreshing the live activity are separate writes, so the update gets a
    // wait of its own instead of being read as soon as the row is consumed.
    ASSERT_TRUE(waitUntil([&] { return liveActivityStates().size() == 3; }, 5s));
    EXPECT_EQ(liveActivityStates()[2]["state"], "active");
    // An empty tool name takes the answered request off the display.
    EXPECT_EQ(liveActivityStates()[2]["permissionTool"], "");
}

// Two requests wait and one is answered. The session must stay in the permission state because of
// the other, and the live activity is still sent once more.
TEST_F(PhonePermissionsLiveTest, AnAnswerWithAnotherRequestWaitingRefreshesTheLiveActivityAndKeepsTheSessionWaiting)
{
    auto uploader = pollingUploader();
    const QList<qint64> ids = publishRequests(*uploader, {{"Bash", "make"}, {"Edit", "notes.txt"}});
    ASSERT_EQ(ids.size(), 2);
    // Taken as a starting point, so the test depends on the one update after the answer and not on
    // how many the two publications caused.
    const qsizetype before = liveActivityStates().size();

    phoneAnswers(ids[0], "approved", "allow");
    ASSERT_TRUE(waitUntil([&] { return rowStatus(ids[0]) == "consumed"; }, 10s));
    ASSERT_TRUE(waitUntil([&] { return liveActivityStates().size() == before + 1; }, 5s))
        << "the refresh goes out even though the content did not change";
    // Lets a late write of the session state arrive before the check; without the pause, a wrong
    // change to "active" could still be under way and go unnoticed.
    processEventsFor(300ms);
    EXPECT_EQ(standin.service("GET", "sessions?session_id=eq." + sessionId).json[0]["state"], "permission");
}

// The two outcomes are tried on two rows of their own. A failed delivery leaves the request open
// for another answer, while an outcome of notPending closes it for good.
TEST_F(PhonePermissionsLiveTest, AFailedDeliveryPutsTheRowBackAndAMootOneRetiresIt)
{
    auto uploader = pollingUploader();
    const QList<qint64> ids = publishRequests(*uploader, {{"Bash", "make"}, {"Bash", "make test"}});
    ASSERT_EQ(ids.size(), 2);

    // Set before the phone answers, since the handler reads it at the moment a decision comes in.
    answer = Outcome::failed;
    phoneAnswers(ids[0], "denied", "deny");
    // Both halves are needed: the recorded decision shows that the agent side was asked, and the
    // status shows the row went from "denied" back to "pending".
    ASSERT_TRUE(waitUntil([&] { return !decisions.isEmpty() && rowStatus(ids[0]) == "pending"; }, 10s));
    const QJsonObject restored = standin.service("GET", "permissions?id=eq." + QString::number(ids[0])).json[0].toObject();
    // Going back to pending includes clearing the old decision, so the row no longer carries an
    // answer.
    EXPECT_TRUE(restored["decision"].isNull()) << "the phone may answer again";

    answer = Outcome::notPending;
    phoneAnswers(ids[1], "approved", "allow");
    EXPECT_TRUE(waitUntil([&] { return rowStatus(ids[1]) == "consumed"; }, 10s))
        << "an answer to a request that is gone is not offered again";
}

// The rows inserted here already carry an approval, so only the checks on device, session id and
// pairing keep them from being delivered.
TEST_F(PhonePermissionsLiveTest, OnlyThisDevicesRowsOfThePairedAccountAreAnswers)
{
    auto uploader = pollingUploader();
    // Right account and right session; only the device differs.
    const QJsonObject foreign{{"user_id", account}, {"device_id", uniqueId("other-desk-")}, {"session_id", sessionId},
                              {"tool_name", "Bash"}, {"status", "approved"}, {"decision", "allow"}};
    ASSERT_EQ(standin.service("POST", "permissions", foreign).status, 201);
    // Right account and right device; only the session id is unusable.
    const QJsonObject badId{{"user_id", account}, {"device_id", device}, {"session_id", "../../etc/passwd"},
                            {"tool_name", "Bash"}, {"status", "approved"}, {"decision", "allow"}};
    ASSERT_EQ(standin.service("POST", "permissions", badId).status, 201);
    // Long enough for about four polls at 200ms, and for the channel to report both rows.
    processEventsFor(800ms);
    EXPECT_TRUE(decisions.isEmpty());
    EXPECT_TRUE(realtimeLog().contains("guard failed: sessionId=../../etc/passwd"));

    // Unpaired, nothing is an answer, not even this device's own row.
    publish(*uploader, "Bash", "ls");
    // The row of the other device belongs to this session too and is older, so the published one
    // is the last and not the first.
    const qint64 rowId = permissionRows().last().toObject()["id"].toInteger();
    // Has to come before the phone's answer, so that the answer arrives when no account is set.
    uploader->clearUserId();
    phoneAnswers(rowId, "approved", "allow");
    processEventsFor(800ms);
    EXPECT_TRUE(decisions.isEmpty());
    // Still "approved": the answer was neither delivered nor retired.
    EXPECT_EQ(rowStatus(rowId), "approved");
}

// Separates the two ways in: first the socket is down and the poll must bring the answer, then the
// poll is stopped and the channel must bring the next one.
TEST_F(PhonePermissionsLiveTest, IntakeSurvivesADroppedRealtimeSocket)
{
    auto uploader = pollingUploader(300ms);
    const QList<qint64> ids = publishRequests(*uploader, {{"Bash", "first"}, {"Bash", "second"}});
    ASSERT_EQ(ids.size(), 2);

    // The socket comes back a second later at the earliest; the poll does not wait for it.
    const qsizetype before = realtimeLog().size();
    standin.dropRealtime();
    // Written after the socket was dropped, so the old connection cannot have carried it.
    phoneAnswers(ids[0], "approved", "allow");
    ASSERT_TRUE(waitUntil([&] { return decisions.size() == 1; }, 5s));
    const QString sinceDrop = realtimeLog().mid(before);
    // Takes the text between the first and second occurrence of the marker: from "injecting remote
    // decision source=poll: sid=..." it starts with "poll". With no delivery logged the field is
    // empty and the check fails.
    EXPECT_TRUE(sinceDrop.section("injecting remote decision source=", 1, 1).startsWith("poll"))
        << "the poll takes over:\n" << sinceDrop.toStdString();

    // With the poll stopped only the channel, subscribed again, can bring the next answer.
    uploader->permissionDecisions().stopDecisionPolling(sessionId);
    const qsizetype stopped = realtimeLog().size();
    // Gives the socket time to come back and the channel time to join again before the second
    // answer is written, as no poll is left to bring it.
    processEventsFor(3s);
    phoneAnswers(ids[1], "denied", "deny");
    ASSERT_TRUE(waitUntil([&] { return decisions.size() == 2; }, 10s));
    // Both requests use Bash and share a key, so only the description tells which one was
    // answered.
    EXPECT_EQ(decisions[1].description, "second");
    const QString sinceStop = realtimeLog().mid(stopped);
    EXPECT_TRUE(sinceStop.contains("injecting remote decision source=realtime: sid=" + sessionId));
    // Means something only together with the line above, since an unreadable log would contain no
    // poll entry either.
    EXPECT_FALSE(sinceStop.contains("injecting remote decision source=poll")) << sinceStop.toStdString();
}

// No poll runs and no phone answers, so the explicit call below is what changes a row.
TEST_F(PhonePermissionsLiveTest, ConsumingByKeyFindsARequestWithoutDescription)
{
    auto uploader = makeUploader();
    publish(*uploader, "Bash", std::nullopt);
    publish(*uploader, "Bash", "ls");
    // A missing description is matched as such and is not a wildcard. Were it one, the "ls" row
    // would be consumed as well.
    QCoro::waitFor(uploader->permissionRows().markSinglePermissionConsumedByDedup(sessionId, "Bash", std::nullopt, "pending"));
    const QJsonArray rows = permissionRows();
    EXPECT_EQ(rows[0]["status"], "consumed");
    EXPECT_EQ(rows[1]["status"], "pending") << "only the request it names";
    EXPECT_TRUE(QCoro::waitFor(uploader->permissionRows().hasMatchingPendingPermissionRow(sessionId, "Bash", "ls")));
    // The only row without a description has just been consumed, so nothing pending matches any
    // more, although Bash still has the "ls" request open.
    EXPECT_FALSE(QCoro::waitFor(uploader->permissionRows().hasMatchingPendingPermissionRow(sessionId, "Bash", std::nullopt)));
}

// Publishes under two session ids by changing `sessionId` in between, then ends only the first.
TEST_F(PhonePermissionsLiveTest, AnEndedSessionsPendingRowsAreRetiredAndNoOtherSessions)
{
    auto uploader = makeUploader();
    const QString ended = sessionId;
    publish(*uploader, "Bash", "ls");
    publish(*uploader, "Edit", "notes.txt");
    sessionId = uniqueId("sess-");
    publish(*uploader, "Bash", "ls");

    QCoro::waitFor(uploader->permissionRows().consumeResolvedSessionPermissionRows({ended}));

    // `sessionId` still names the second session here, so these are its rows; the ended session is
    // read after switching back.
    const QJsonArray running = permissionRows();
    EXPECT_EQ(running[0]["status"], "pending") << "the session still running keeps its row";
    sessionId = ended;
    const QJsonArray rows = permissionRows();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0]["status"], "consumed");
    EXPECT_EQ(rows[1]["status"], "consumed");
    // The count takes in the two rows of the ended session and not the one still running.
    EXPECT_TRUE(realtimeLog().contains("consumed resolved-session permission rows count=2"));
}

// Covers both effects of pairing again: old rows whose prompt is gone are retired, and a request
// that was already pushed is pushed once more.
TEST_F(PhonePermissionsLiveTest, PairingAgainRetiresThisDevicesStaleRequestsAndPushesWaitingOnesAnew)
{
    auto uploader = makeUploader();
    // Replaces the host's answer on whether a prompt is still open: no for Bash, yes for every
    // other tool. Only Bash rows can therefore count as abandoned here.
    fakeHost(*uploader).onHasPendingPermissionPrompt = [](const QString&, const QString& tool, const std::optional<QString>&) {
        return tool != QLatin1String("Bash");  // the shell command is no longer shown here
    };
    publish(*uploader, "Read", "notes.txt");
    ASSERT_EQ(pushes().size(), 1);
    const QString waiting = sessionId;

    sessionId = uniqueId("sess-");
    // 700 seconds lies beyond the 600 named in the log line checked below, so rows of this age are
    // old enough to be retired.
    const QString old = QDateTime::currentDateTimeUtc().addSecs(-700).toString(Qt::ISODate);
    // Inserted in this order, so the indexes used below match: 0 is old, from this device and no
    // longer shown. Row 1 differs from it only in the tool, which is still shown, and row 2 only
    // in the device. Row 3 was created just now.
    for (const auto& [tool, deviceId, createdAt] :
         {std::tuple{"Bash", device, old}, std::tuple{"Edit", device, old},
          std::tuple{"Bash", uniqueId("other-desk-"), old},
          std::tuple{"Write", device, QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}}) {
        const QJsonObject row{{"user_id", account}, {"device_id", deviceId}, {"session_id", sessionId},
                              {"tool_name", tool}, {"status", "pending"}, {"created_at", createdAt}};
        ASSERT_EQ(standin.service("POST", "permissions", row).status, 201);
    }
    const qint64 staleId = permissionRows().at(0).toObject()["id"].toInteger();

    // Clearing and setting the same account is what pairing again amounts to here. It starts the
    // clean-up and forgets which requests were already pushed.
    uploader->clearUserId();
    uploader->setUserId(account, false);
    // Waiting for the one row that must change comes first; the rows that must stay are read only
    // after the clean-up has reached it.
    ASSERT_TRUE(waitUntil([&] { return rowStatus(staleId) == "consumed"; }));
    const QJsonArray rows = permissionRows();
    EXPECT_EQ(rows[1]["status"], "pending") << "a prompt still shown here stays";
    EXPECT_EQ(rows[2]["status"], "pending") << "another desktop's request is not this one's to retire";
    EXPECT_EQ(rows[3]["status"], "pending") << "a young request stays";
    EXPECT_TRUE(waitUntil([] { return realtimeLog().contains("cleaned stale remote permission rows count=1 olderThan=600s"); }));

    sessionId = waiting;
    // The same request under the same key as before pairing again. Within one pairing it would add
    // a row but no push.
    publish(*uploader, "Read", "notes.txt");
    EXPECT_EQ(pushes().size(), 2) << "the new pairing's phone hears of the waiting request";
}
