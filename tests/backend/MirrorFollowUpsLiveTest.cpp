/*
 * Runs a desk's mirror against the shared test backend and reads back what reached it. A test
 * builds a ConversationInfo, hands it to the uploader, waits for the coroutine with QCoro::waitFor
 * and then queries the backend's tables; calls to the account's functions are read from the
 * push_requests table in the same way. Time comes from one FakeClock shared with the desk, so the
 * tests move it forward instead of sleeping. The backend outlives a single test, so rows are told
 * apart by the desk's account and by unique session ids.
 */
#include "backend/BackendRows.h"
#include "support/EventLoop.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "support/FakeMirrorHost.h"

#include "LiveDesk.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;
using ConversationReader::SubAgentInfo;

namespace {

// What the mirror sends besides session rows: done pushes, the live activity, sub-agents, the
// orphan clean-up and the agents' own rows.
class MirrorFollowUpsLiveTest : public ::testing::Test {
protected:
    TempHome home;
    BackendStandin& standin = BackendStandin::shared();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());
    // Built from the clock above, and the uploader below refers into it, so the order of these
    // members is part of the setup.
    Desk desk{clock, true};
    BackendMirror& uploader = *desk.uploader;

    [[nodiscard]] QJsonArray rows(const QString& table, const QString& filter) const
    {
        return standin.service("GET", table + "?select=*&" + filter).json.toArray();
    }
    /// The first row of the answer; an empty object when there is none.
    [[nodiscard]] QJsonObject first(const QString& table, const QString& filter) const
    {
        // QJsonArray::at() past the end gives an undefined value and its toObject() an empty
        // object, so a missing row fails the comparison that follows and does not crash.
        return rows(table, filter).at(0).toObject();
    }
    /// The bodies the account's functions received, oldest first.
    [[nodiscard]] QList<QJsonObject> requests(const QString& function) const
    {
        QList<QJsonObject> bodies;
        // Sorting by id is what makes constLast() the newest call in the tests, and the user_id
        // filter keeps out calls other tests left in the shared backend.
        for (const QJsonValue& row : rows("push_requests", "order=id&user_id=eq." + desk.account + "&function_name=eq." + function))
            bodies << row["body"].toObject();
        return bodies;
    }

    [[nodiscard]] ConversationInfo conversation(const QString& sessionId, SessionState state) const
    {
        return mirroredSession(sessionId, state, clock->now());
    }
};

}  // namespace

TEST_F(MirrorFollowUpsLiveTest, AFinishedTurnPushesDoneOnceAndTheLiveActivityFollows)
{
    const QString sid = uniqueId("done-");
    ConversationInfo session = conversation(sid, SessionState::active);
    QCoro::waitFor(uploader.syncSessionImmediately(session));
    QCoro::waitFor(uploader.pushLiveActivityForSession(sid));  // the session model's follow-up
    ASSERT_EQ(requests("update-live-activity").size(), 1);
    const QJsonObject active = requests("update-live-activity").constLast();
    EXPECT_EQ(active["session_id"], sid);
    EXPECT_EQ(active["user_id"], desk.account);
    EXPECT_EQ(active["alert_enabled"], false);
    EXPECT_EQ(active["stale_after_seconds"], 600);
    const QJsonObject state = active["content_state"].toObject();
    EXPECT_EQ(state.size(), 20);
    EXPECT_EQ(state["state"], "active");
    EXPECT_EQ(state["details"], "fix the build");
    EXPECT_EQ(state["assistantMessage"], "working...");
    EXPECT_EQ(state["runningCount"], 1);

    session.state = SessionState::completed;
    session.lastAssistantMessage = "Fixed.";
    session.lastMsgType = "done";
    QCoro::waitFor(uploader.syncSessionImmediately(session));
    // Just the time stamp moves; state, message and type stay, so this upload must not count as a
    // second finished turn.
    session.lastModified = clock->now().addSecs(1);  // the same turn, uploaded again
    QCoro::waitFor(uploader.syncSessionImmediately(session));
    ASSERT_EQ(requests("push-notification").size(), 1);
    SCOPED_TRACE(QJsonDocument(requests("push-notification").constFirst()).toJson().toStdString());
    // Comparing the whole object also fails on a key that is added or lost, which separate field
    // checks would let through.
    EXPECT_EQ(requests("push-notification").constFirst(),
              QJsonObject({{"session_id", sid},
                           {"user_id", desk.account},
                           {"device_id", desk.device},
                           {"type", "done"},
                           {"project_name", "work_vestibrook"},
                           {"agent_type", "Claude"},
                           {"user_message", "fix the build"},
                           {"assistant_message", "Fixed."},
                           {"character_style", uploader.characterStyle()}}));

    // Nothing is live any more: the idle state, under the session's id.
    QCoro::waitFor(uploader.pushLiveActivityActive(false));
    const QJsonObject idle = requests("update-live-activity").constLast();
    EXPECT_EQ(idle["session_id"], sid);
    EXPECT_EQ(idle["content_state"].toObject().value("state"), "idle");
    // The idle state is the smaller one, 9 keys against the 20 checked above, and the body leaves
    // out alert_enabled altogether.
    EXPECT_EQ(idle["content_state"].toObject().size(), 9);
    EXPECT_FALSE(idle.contains("alert_enabled"));
}

TEST_F(MirrorFollowUpsLiveTest, UnchangedContentIsNotPushedAgainAndAPermissionShowsItsPendingRow)
{
    const QString sid = uniqueId("perm-");
    ConversationInfo session = conversation(sid, SessionState::active);
    QCoro::waitFor(uploader.syncSessionImmediately(session));
    QCoro::waitFor(uploader.pushLiveActivityActive(false));
    ASSERT_EQ(requests("update-live-activity").size(), 1);
    clock->advance(5s);  // past the throttle: only the unchanged content holds the next one back
    QCoro::waitFor(uploader.pushLiveActivityActive(false));
    EXPECT_EQ(requests("update-live-activity").size(), 1);

    // The row is stored before the session turns to permission, so that the activity push set off
    // by the next sync has a pending request to read.
    standin.service("POST", "permissions",
                    QJsonObject{{"user_id", desk.account},
                                {"device_id", desk.device},
                                {"session_id", sid},
                                {"tool_name", "Bash"},
                                {"description", "rm -rf build"},
                                {"options", QJsonArray{QJsonObject{{"label", " Yes "}},
                                                       QJsonObject{{"label", "Yes, for this session"}},
                                                       QJsonObject{{"key", "no"}}}}});
    session.state = SessionState::permission;
    QCoro::waitFor(uploader.syncSessionImmediately(session));
    // No push is asked for here: the sync itself leads to it, possibly after the awaited call has
    // returned, hence the polling. constLast() is valid from the start because one request was
    // asserted above.
    ASSERT_TRUE(waitUntil([&] {
        return requests("update-live-activity").constLast()["content_state"].toObject().value("state") == QJsonValue("permission");
    }));
    const QJsonObject state = requests("update-live-activity").constLast()["content_state"].toObject();
    EXPECT_EQ(state["permissionTool"], "Bash");
    EXPECT_EQ(state["permissionDescription"], "rm -rf build");
    // Of three options one is left: " Yes " comes out trimmed, while the session-wide yes and the
    // entry with a key but no label are dropped.
    EXPECT_EQ(state["permissionOptions"], QJsonArray({"Yes"}));
    EXPECT_TRUE(state["permissionId"].isDouble());
}

TEST_F(MirrorFollowUpsLiveTest, SubAgentRowsOpenCloseAndFollowARename)
{
    const QString sid = uniqueId("parent-");
    // Shared by both passes: after the rename the agent type and this start time are what still
    // tie the Explore agent to its row.
    const QDateTime started = clock->now().addSecs(-30);
    ConversationInfo parent = conversation(sid, SessionState::active);
    parent.claudeSubAgents = {
        SubAgentInfo{.agentType = "Explore", .description = "Count files", .isRunning = true, .createdAt = started},
        SubAgentInfo{.agentType = "Plan", .description = "Plan it", .isRunning = true, .createdAt = started}};
    QCoro::waitFor(uploader.syncSubAgents({parent}));
    const QString filter = "order=id&parent_session_id=eq." + sid;
    ASSERT_EQ(rows("sub_agents", filter).size(), 2);
    EXPECT_EQ(first("sub_agents", filter).value("state"), "running");

    // The first is renamed and finishes; the second vanishes from the transcript.
    parent.claudeSubAgents = {SubAgentInfo{.agentType = "Explore",
                                           .description = "Count the files",
                                           .isRunning = false,
                                           .createdAt = started,
                                           .finishedAt = clock->now()}};
    QCoro::waitFor(uploader.syncSubAgents({parent}));
    const QJsonArray after = rows("sub_agents", filter);
    // Still two: the rename changed the existing row, where an insert would have made three.
    ASSERT_EQ(after.size(), 2);
    const QJsonObject renamed = after.at(0).toObject();
    const QJsonObject vanished = after.at(1).toObject();
    EXPECT_EQ(renamed["description"], "Count the files");
    EXPECT_EQ(renamed["state"], "completed");
    EXPECT_EQ(vanished["description"], "Plan it");
    EXPECT_EQ(vanished["state"], "completed");
    EXPECT_FALSE(vanished["finished_at"].isNull());
}

TEST_F(MirrorFollowUpsLiveTest, SessionsMissingThreePassesGoIdle)
{
    const QString working = uniqueId("orphan-");
    const QString asking = uniqueId("orphan-q-");
    const QString done = uniqueId("orphan-done-");
    bool questionOpen = true;
    // The lambda reads questionOpen by reference, so clearing it after the first sync changes
    // later answers. The session is synced as active; its row says question because of this
    // answer.
    fakeHost(uploader).onIsSessionQuestionPending = [&](const QString& id) { return questionOpen && id == asking; };
    QCoro::waitFor(uploader.syncSessions({conversation(working, SessionState::active),
                                          conversation(asking, SessionState::active),
                                          conversation(done, SessionState::completed)}));
    questionOpen = false;
    const auto state = [&](const QString& id) { return first("sessions", "session_id=eq." + id).value("state"); };
    ASSERT_EQ(state(asking), "question");

    LogCapture log;
    // The state is checked before the pass runs, so round three still sees active after two empty
    // passes, and it is the third empty pass that turns the row idle.
    for (int pass = 1; pass <= 3; ++pass) {
        clock->advance(1s);
        EXPECT_EQ(state(working), "active") << "pass " << pass;
        QCoro::waitFor(uploader.syncSessions({}));
    }
    EXPECT_EQ(state(working), "idle");
    EXPECT_EQ(state(asking), "idle");
    // Missing from the same three passes, but already finished, so the clean-up leaves its state
    // alone.
    EXPECT_EQ(state(done), "completed");
    EXPECT_TRUE(log.contains("orphan-idle sid=" + working.left(8)));
    EXPECT_EQ(first("session_live_status", "session_id=eq." + working).value("state"), "idle");
}
