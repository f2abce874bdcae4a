#include "backend/BackendCredential.h"
#include "backend/BackendMirror.h"
#include "shared/Agent.h"

#include "support/BackendStandin.h"
#include "support/EventLoop.h"
#include "support/FakeClock.h"
#include "support/FakeKeychain.h"
#include "support/HttpStandIn.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "support/FakeMirrorHost.h"

#include "LiveDesk.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;

namespace {

class SessionMirrorLiveTest : public ::testing::Test {
protected:
    TempHome home;
    BackendStandin& standin = BackendStandin::shared();
    // Starts at the real UTC time. Sessions built without an advance in between carry identical
    // timestamps.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());

    [[nodiscard]] QJsonArray rows(const QString& table, const QString& filter, const QString& columns = "*")
    {
        return standin.service("GET", table + "?select=" + columns + "&" + filter).json.toArray();
    }
    // With no matching row, first() gives an undefined value and the result is an empty object.
    // Reading ["state"].toString() from it yields "", which the life-cycle test uses as its sign
    // for "no row yet".
    [[nodiscard]] QJsonObject row(const QString& table, const QString& sessionId)
    {
        return rows(table, "session_id=eq." + sessionId).first().toObject();
    }

    // States repeat by index: 0 is active, 1 completed, 2 idle, 3 active again. With a count of 60
    // that makes 20 of each, so 40 are finished. The tests below rely on these positions when they
    // change single entries.
    [[nodiscard]] QList<ConversationInfo> manySessions(const QString& prefix, int count) const
    {
        const SessionState states[] = {SessionState::active, SessionState::completed, SessionState::idle};
        QList<ConversationInfo> sessions;
        for (int i = 0; i < count; ++i)
            sessions << conversation(QStringLiteral("pass-%1-%2").arg(prefix).arg(i), states[i % 3]);
        return sessions;
    }

    // Both times come from the clock at the moment of the call: modified now, last user message 5
    // s earlier. Advance the clock first when a session should look newer than an earlier one.
    [[nodiscard]] ConversationInfo conversation(const QString& sessionId, SessionState state) const
    {
        return {.projectName = "vestibrook",
                .projectPath = "/work/vestibrook",
                .lastUserMessage = "fix the build",
                .sessionId = sessionId,
                .lastModified = clock->now(),
                .state = state,
                .agentType = AgentType::claude,
                .lastUserMessageTime = clock->now().addSecs(-5),
                .inputTokens = 1200,
                .outputTokens = 300};
    }
};

}  // namespace

// Takes one session through its whole life and records both tables after each step, so a wrong
// intermediate state fails even if the final rows are right.
TEST_F(SessionMirrorLiveTest, ASessionsLifeWritesItsRowAndLiveStatusInOrder)
{
    Desk desk(clock, true);
    BackendMirror& uploader = *desk.uploader;
    bool questionOpen = false;
    // The lambda holds questionOpen by reference, so flipping the flag later changes the answer
    // the uploader gets the next time it asks.
    fakeHost(uploader).onIsSessionQuestionPending = [&](const QString&) { return questionOpen; };
    const QString sid = uniqueId("life-");
    QStringList rowStates;
    QStringList liveStates;
    // Adds one entry to each list per step, which keeps the two lists aligned by position. It must
    // follow a finished wait, or it could read the row of the step before.
    const auto snapshot = [&] {
        rowStates << row("sessions", sid)["state"].toString();
        liveStates << row("session_live_status", sid)["state"].toString();
    };
    const auto live = [&](BackendMirror::LiveStatusUpdate update) {
        update.sessionId = sid;
        QCoro::waitFor(uploader.enqueueLiveStatus(std::move(update)));
    };

    ConversationInfo session = conversation(sid, SessionState::active);
    // An active session writes only its sessions row here, which is why the first live state
    // expected below is "".
    QCoro::waitFor(uploader.syncSessionImmediately(session));  // start
    snapshot();

    session.lastToolUse = "Bash";  // working with a tool
    QCoro::waitFor(uploader.syncSessionImmediately(session));
    // The tool input is 400 characters long and the stored column holds 300, so the uploader cuts
    // it before writing.
    live({.state = "tool_use", .tool = "Bash", .toolInput = QString(400, u'x')});
    snapshot();
    EXPECT_EQ(row("session_live_status", sid)["tool_input"].toString().size(), 300);

    session.state = SessionState::permission;
    // No live update goes with this step. The live row still moves from "tool_use" to
    // "permission", so the session sync itself carries that state over.
    QCoro::waitFor(uploader.syncSessionImmediately(session));
    snapshot();

    session.state = SessionState::active;  // a question
    // Raised before both calls. The conversation stays active throughout this step, yet its row is
    // expected to read "question".
    questionOpen = true;
    const QJsonArray question{QJsonObject{{"question", "Which branch?"}}};
    live({.state = "question", .tool = "AskUserQuestion", .questionData = question});
    QCoro::waitFor(uploader.syncSessionImmediately(session));
    snapshot();
    // The column holds the array as compact JSON text, not as nested JSON, so the comparison is
    // with an exact string.
    EXPECT_EQ(row("session_live_status", sid)["question_data"].toString(), R"([{"question":"Which branch?"}])");

    questionOpen = false;  // answered, then done
    live({.state = "completed"});  // held back while the question shows
    EXPECT_EQ(row("session_live_status", sid)["state"], "question");
    // This update has to come before the completed sync. The check above shows the live row still
    // at "question" after a completed status was sent, and the sync below is expected to land as
    // "completed".
    live({.state = "active", .startedAt = clock->now()});
    session.state = SessionState::completed;
    session.lastAssistantMessage = "Fixed.";
    session.lastMsgType = "done";
    QCoro::waitFor(uploader.syncSessionImmediately(session));
    snapshot();

    session.state = SessionState::idle;
    session.lastAssistantMessage.reset();
    QCoro::waitFor(uploader.syncSessionImmediately(session));
    snapshot();

    // The two lists differ only in their first entry, where no live row existed yet.
    EXPECT_EQ(rowStates, (QStringList{"active", "active", "permission", "question", "completed", "idle"}));
    EXPECT_EQ(liveStates, (QStringList{"", "tool_use", "permission", "question", "completed", "idle"}));
    const QJsonObject finalRow = row("sessions", sid);
    EXPECT_EQ(finalRow["last_assistant_message"], "Fixed.");  // carried forward into the idle row
    EXPECT_EQ(finalRow["last_tool_use"], "Bash");
    EXPECT_EQ(finalRow["input_tokens"].toInteger(), 1200);
    // No live update in this test sets token counts, so the 1200 in the live row comes from the
    // session syncs. The question's data is null again once the session has moved on.
    const QJsonObject finalLive = row("session_live_status", sid);
    EXPECT_TRUE(finalLive["question_data"].isNull());
    EXPECT_EQ(finalLive["input_tokens"].toInteger(), 1200);
}

// Covers the periodic pass, which takes the whole list at once and is limited by a one-second
// gate. The expected 40 live rows are the 20 completed and 20 idle sessions out of 60; the 20
// active ones get none.
TEST_F(SessionMirrorLiveTest, APeriodicPassWritesEveryChangedRowAndTheFinishedOnesLiveStatus)
{
    Desk desk(clock, true);
    BackendMirror& uploader = *desk.uploader;
    const QList<ConversationInfo> sessions = manySessions(desk.device, 60);
    // Limits the counts to this desk, since the shared tables may hold rows of other tests.
    const QString ownRows = "device_id=eq." + desk.device;

    QCoro::waitFor(uploader.syncSessions(sessions));
    EXPECT_EQ(rows("sessions", ownRows).size(), 60);
    // The first pass tells the phone about every finished session; working ones wait for their next change.
    EXPECT_EQ(rows("session_live_status", ownRows).size(), 40);

    QList<ConversationInfo> changed = sessions;
    // Entry 0 starts active and gains a tool. Entry 4 starts completed, as 4 % 3 is 1, and goes
    // back to active.
    changed[0].lastToolUse = "Edit";
    changed[4].state = SessionState::active;
    clock->advance(500ms);  // inside the one-second gate: the pass does nothing
    QCoro::waitFor(uploader.syncSessions(changed));
    EXPECT_TRUE(row("sessions", changed[0].sessionId)["last_tool_use"].isNull());

    // Now exactly 1000 ms after the first pass, which is enough to open the gate. The pass skipped
    // at 500 ms neither restarted the second nor swallowed the changes: the same list is now
    // written.
    clock->advance(500ms);
    QCoro::waitFor(uploader.syncSessions(changed));
    EXPECT_EQ(row("sessions", changed[0].sessionId)["last_tool_use"], "Edit");
    EXPECT_EQ(row("sessions", changed[4].sessionId)["state"], "active");
}

TEST_F(SessionMirrorLiveTest, APeriodicPassSendsOneRequestForAllChangedRowsAndNoneWhenNothingChanged)
{
    // Stored rows cannot show how many requests produced them, so this test uses a server that
    // records each request. Both tables are answered with 201, because the first pass also writes
    // live status for finished sessions.
    HttpStandIn backend;
    backend.answer("POST", "/rest/v1/sessions", {{.status = 201, .body = {}}});
    backend.answer("POST", "/rest/v1/session_live_status", {{.status = 201, .body = {}}});
    FakeSecrets secrets;
    // The uploader is built by hand to point at the recording server. Cleanup and resubscribing
    // are set to an hour so that neither comes due during the test.
    BackendMirror uploader(BackendMirror::Environment{.baseAddress = backend.baseUrl(),
                                                            .publicKey = "anon",
                                                            .credential = std::make_shared<KeychainCredential>(secrets.vault),
                                                            .deviceId = "desk",
                                                            .staleCleanupInterval = 1h,
                                                            .resubscribeDelay = 1h,
                                                            .clock = clock},
                              nullptr);
    // Needed before the first pass, since without an account nothing is sent.
    uploader.setUserId("acct", false);
    // Gives one number per POST to the sessions table, namely the rows in its body. The length of
    // the list is thus the number of requests: {60, 2} means two requests, the first with 60 rows
    // and the second with 2.
    const auto sessionWrites = [&] {
        QList<int> rowsPerRequest;
        for (const HttpStandIn::Request& request : backend.requests()) {
            if (request.method == "POST" && request.path.startsWith("/rest/v1/sessions?"))
                rowsPerRequest << static_cast<int>(QJsonDocument::fromJson(request.body).array().size());
        }
        return rowsPerRequest;
    };

    QList<ConversationInfo> sessions = manySessions("desk", 60);
    QCoro::waitFor(uploader.syncSessions(sessions));
    EXPECT_EQ(sessionWrites(), QList<int>{60});
    // Goes past the one-second gate, so the missing second request is due to the unchanged rows
    // and not to the gate.
    clock->advance(1100ms);
    QCoro::waitFor(uploader.syncSessions(sessions));
    EXPECT_EQ(sessionWrites(), QList<int>{60});
    // Two entries change in different ways, one in its message and one in its state. Both must
    // travel in a single request, and the other 58 must stay out of it.
    sessions[7].lastUserMessage = "and the docs";
    sessions[9].state = SessionState::permission;
    clock->advance(1100ms);
    QCoro::waitFor(uploader.syncSessions(sessions));
    EXPECT_EQ(sessionWrites(), (QList<int>{60, 2}));
}

// Follows what the uploader remembers about a session. Forgetting takes two things together: the
// session is missing from the pass, and it ended long enough ago.
TEST_F(SessionMirrorLiveTest, ASessionThatEndedIsForgottenOnceTheModelDropsItAndItSettled)
{
    Desk desk(clock, true);
    BackendMirror& uploader = *desk.uploader;
    // Works on a copy, so the conversation passed in keeps its active state.
    const auto finish = [](ConversationInfo session) {
        session.state = SessionState::completed;
        session.lastAssistantMessage = "Fixed.";
        session.lastMsgType = "done";
        return session;
    };
    // Advances beyond the one-second gate each time; otherwise a pass would do nothing and the
    // checks after it would prove nothing.
    const auto pass = [&](const QList<ConversationInfo>& listed) {
        clock->advance(1100ms);
        QCoro::waitFor(uploader.syncSessions(listed));
    };
    const QString endedId = uniqueId("ended-");
    const ConversationInfo working = conversation(uniqueId("working-"), SessionState::active);
    // Gives the session a row, a live status and a screen state, so there is something of each
    // kind to forget.
    QCoro::waitFor(uploader.syncSessionImmediately(conversation(endedId, SessionState::active)));
    QCoro::waitFor(uploader.enqueueLiveStatus({.sessionId = endedId, .state = "tool_use", .tool = "Bash"}));
    QCoro::waitFor(uploader.syncTuiState(endedId, QVariantMap{{"kind", "menu"}}, std::nullopt));
    const ConversationInfo ended = finish(conversation(endedId, SessionState::active));
    pass({ended, working});
    ASSERT_EQ(row("session_live_status", endedId)["state"], "completed");

    // Still listed long after it ended: its row stays, the one the model's next pass compares with.
    clock->advance(11min);
    // Created after the 11 minutes have passed, so its times are fresh. At the last pass it ended
    // about a second ago, while the other has been over for more than 11 minutes.
    const ConversationInfo recent = finish(conversation(uniqueId("recent-"), SessionState::active));
    pass({ended, working, recent});
    EXPECT_TRUE(uploader.rememberedSessionIds().contains(endedId));

    // Dropped by the model: the settled one goes; the one that just ended may still show on the
    // phone's live activity, and the working one is the orphan check's.
    pass({working});
    EXPECT_EQ(uploader.rememberedSessionIds(), (QSet<QString>{working.sessionId, recent.sessionId}));
    // The limit of 10 and the huge age leave neither of the two remembered sessions out, so the
    // count shows that the forgotten one is gone from the scan list too.
    EXPECT_EQ(uploader.tuiScanTargets(clock->now(), 10, 1e9).size(), 2);
}

TEST_F(SessionMirrorLiveTest, APhoneSeesOnlyItsOwnAccountsSessionsAndLiveStatus)
{
    Desk mine(clock, true);
    Desk theirs(clock, true);
    // Both desks write the same kinds of rows, so the other account's data really exists and a
    // phone that sees one row is not just looking at an empty table.
    for (Desk* desk : {&mine, &theirs}) {
        const QString sid = "phone-" + desk->device;
        QCoro::waitFor(desk->uploader->syncSessionImmediately(conversation(sid, SessionState::active)));
        QCoro::waitFor(desk->uploader->enqueueLiveStatus({.sessionId = sid, .state = "tool_use", .tool = "Read"}));
        QCoro::waitFor(desk->uploader->syncTuiState(sid, QVariantMap{{"kind", "menu"}}, std::nullopt));
    }
    for (const QString table : {"sessions", "session_live_status"}) {
        // Sends no filter at all: the single row must come from the access rules, not from the
        // query.
        const auto answer = standin.phone(mine.account, "GET", table + "?select=session_id,user_id");
        ASSERT_EQ(answer.status, 200) << table.toStdString();
        const QJsonArray seen = answer.json.toArray();
        ASSERT_EQ(seen.size(), 1) << table.toStdString();
        EXPECT_EQ(seen[0]["session_id"].toString(), "phone-" + mine.device);
        // Naming the other desk's session outright must not reveal it either.
        const auto asked = standin.phone(mine.account, "GET", table + "?session_id=eq.phone-" + theirs.device);
        EXPECT_TRUE(asked.json.toArray().isEmpty()) << table.toStdString();
    }
}

// Screen state and live status share one row but come from separate calls. The test checks both
// orders, overlapping writes, clearing and late captures.
TEST_F(SessionMirrorLiveTest, TerminalStateAndLiveStatusNeverOverwriteEachOther)
{
    Desk desk(clock, true);
    BackendMirror& uploader = *desk.uploader;
    const QVariantMap menu{{"kind", "menu"}, {"options", QVariantList{QVariantMap{{"label", "Yes"}}}}};
    // Returns the task without waiting, so the caller can have a second write under way before
    // this one finishes.
    const auto liveWrite = [&](const QString& sid) {
        return uploader.enqueueLiveStatus({.sessionId = sid, .state = "tool_use", .tool = "Bash", .inputTokens = 9});
    };

    const QString screenFirst = uniqueId("tui-first-");
    // No row exists yet, so the screen write creates one and fills the live columns with "idle"
    // and 0 tokens. The live write that follows must replace those and leave tui_state alone.
    EXPECT_TRUE(QCoro::waitFor(uploader.syncTuiState(screenFirst, menu, std::nullopt)));
    QJsonObject stored = row("session_live_status", screenFirst);
    EXPECT_EQ(stored["state"], "idle");
    EXPECT_EQ(stored["input_tokens"].toInteger(), 0);
    QCoro::waitFor(liveWrite(screenFirst));
    stored = row("session_live_status", screenFirst);
    EXPECT_EQ(stored["state"], "tool_use");
    EXPECT_EQ(stored["tui_state"].toObject()["options"][0]["label"], "Yes");

    // Started together, many times over: whichever lands first, both survive.
    QStringList raced;
    for (int i = 0; i < 12; ++i) {
        const QString sid = uniqueId("tui-race-");
        raced << sid;
        // Both tasks are started before either is awaited. Waiting on the first straight away
        // would put the writes in order and remove the race.
        auto screen = uploader.syncTuiState(sid, menu, std::nullopt);
        auto status = liveWrite(sid);
        QCoro::waitFor(std::move(screen));
        QCoro::waitFor(std::move(status));
    }
    for (const QString& sid : raced) {
        stored = row("session_live_status", sid);
        EXPECT_EQ(stored["state"], "tool_use") << sid.toStdString();
        EXPECT_EQ(stored["tui_state"].toObject()["kind"], "menu") << sid.toStdString();
    }

    // Clearing keeps the live columns, and makes no row for a session without one.
    QCoro::waitFor(uploader.syncTuiState(screenFirst, std::nullopt, std::nullopt));
    stored = row("session_live_status", screenFirst);
    EXPECT_TRUE(stored["tui_state"].isNull());
    EXPECT_EQ(stored["state"], "tool_use");
    const QString never = uniqueId("tui-none-");
    QCoro::waitFor(uploader.syncTuiState(never, std::nullopt, std::nullopt));
    EXPECT_TRUE(rows("session_live_status", "session_id=eq." + never).isEmpty());

    // An older capture never replaces a newer one, whatever time the caller hands in.
    LogCapture log;
    // The capture carries its own time, 30 s before the clearing above, as the clock has not moved
    // since. The caller passes a time 60 s ahead, and the update is still skipped, so the time
    // inside the capture decides.
    QVariantMap older = menu;
    older["updatedAt"] = clock->now().addSecs(-30).toString(Qt::ISODate);
    QCoro::waitFor(uploader.syncTuiState(screenFirst, older, clock->now().addSecs(60)));
    EXPECT_TRUE(row("session_live_status", screenFirst)["tui_state"].isNull());
    EXPECT_TRUE(log.contains("[Vestibrook] tui state stale update skipped sid=" + screenFirst.left(8)));
}

TEST_F(SessionMirrorLiveTest, RepeatsWaitForTheIntervalAndResolvedPermissionsAreNotRewritten)
{
    Desk desk(clock, true);
    BackendMirror& uploader = *desk.uploader;
    const QString sid = uniqueId("throttle-");
    // Repeats one identical update and returns how many rows the session has afterwards, 0 or 1.
    const auto write = [&] {
        QCoro::waitFor(uploader.enqueueLiveStatus({.sessionId = sid, .state = "tool_use", .tool = "Bash", .toolInput = "ls"}));
        return rows("session_live_status", "session_id=eq." + sid).size();
    };
    EXPECT_EQ(write(), 1);
    // Removes the row behind the uploader's back. A dropped repeat then shows as 0 and a sent one
    // as 1, which an existing row would hide.
    standin.service("DELETE", "session_live_status?session_id=eq." + sid);
    clock->advance(500ms);
    EXPECT_EQ(write(), 0);  // the same write inside 0.8 s is dropped
    // Makes 800 ms since the first write, which is already enough. The repeat dropped at 500 ms
    // did not start the interval anew.
    clock->advance(300ms);
    EXPECT_EQ(write(), 1);

    LogCapture log;
    const QString asked = uniqueId("perm-");
    // The permission was resolved 5 s ago, and a session built now still reports one. That report
    // counts as stale: it is logged and no row is written.
    uploader.noteResolvedPermission(asked, clock->now().addSecs(-5));
    QCoro::waitFor(uploader.syncSessionImmediately(conversation(asked, SessionState::permission)));
    EXPECT_TRUE(rows("sessions", "session_id=eq." + asked).isEmpty());
    EXPECT_TRUE(log.contains("[Vestibrook] session-immediate skipped stale permission sid=" + asked.left(8)));
    // The next conversation() is stamped 6 s later, so its user message lies 6 s after the
    // resolution. This permission counts as a new one and is written.
    clock->advance(6s);
    QCoro::waitFor(uploader.syncSessionImmediately(conversation(asked, SessionState::permission)));
    EXPECT_EQ(row("sessions", asked)["state"], "permission");
}

TEST_F(SessionMirrorLiveTest, AnAnsweredRemotePromptReadsCompletedUntilTheUserWritesAgainOrItAgesOut)
{
    Desk desk(clock, true);
    BackendMirror& uploader = *desk.uploader;
    // Both numbers are seconds: how long ago the prompt finished, and where the user's message
    // lies relative to that finish, negative meaning before it.
    struct Case {
        const char* name;
        qint64 finishedAgo;
        qint64 userMessageAfterFinish;
        QString expected;
    };
    // In the first case the prompt finished 30 s ago and the message is 40 s old, so the row reads
    // completed. At 181 s the note no longer counts. In the last case the message is 29 s old,
    // later than the finish, so the session is active again.
    for (const Case& c : QList<Case>{{"answered 30 s ago", 30, -10, "completed"},
                                     {"aged out", 181, -10, "active"},
                                     {"the user wrote again", 30, 1, "active"}}) {
        const QString sid = uniqueId("inline-");
        const QDateTime finished = clock->now().addSecs(-c.finishedAgo);
        uploader.noteInlineRemotePromptCompleted(sid, finished);
        ConversationInfo session = conversation(sid, SessionState::active);
        session.lastAssistantMessage = "Done.";
        // Replaces the time set by conversation(), which is 5 s ago and would lie after the finish
        // in all three cases.
        session.lastUserMessageTime = finished.addSecs(c.userMessageAfterFinish);
        QCoro::waitFor(uploader.syncSessionImmediately(session));
        EXPECT_EQ(row("sessions", sid)["state"].toString(), c.expected) << c.name;
    }
}

TEST_F(SessionMirrorLiveTest, ARefusedWriteIsLoggedAndTheSameRowIsWrittenAgainLater)
{
    Desk desk(clock, true);
    BackendMirror& uploader = *desk.uploader;
    const QString sid = uniqueId("refused-");
    LogCapture log;
    uploader.setUserId("not-this-account", false);  // the access rules refuse rows of another account
    // The refusal does not come out of the awaited call as an exception; the log line is how it
    // shows.
    QCoro::waitFor(uploader.syncSessionImmediately(conversation(sid, SessionState::active)));
    EXPECT_TRUE(log.contains("[Vestibrook] Immediate session sync failed: "));
    QCoro::waitFor(uploader.enqueueLiveStatus({.sessionId = sid, .state = "active", .force = true}));
    EXPECT_TRUE(log.contains("[Vestibrook] live status sync failed sid=" + sid.left(8) + " state=active err="));
    // Unlike the two calls above, this one reports the failure through its result, so a caller can
    // know to send the screen again.
    EXPECT_FALSE(QCoro::waitFor(uploader.syncTuiState(sid, QVariantMap{{"kind", "menu"}}, std::nullopt)))
        << "a refused screen state is owed";

    uploader.setUserId(desk.account, false);
    // The clock has not moved, so this is the same session with the same times. The earlier
    // refusal must not keep it from being written.
    QCoro::waitFor(uploader.syncSessionImmediately(conversation(sid, SessionState::active)));
    EXPECT_EQ(row("sessions", sid)["state"], "active");
}

// Calls each of the four ways to upload with a desk that has no account. The forced live status
// matters most, since force overrides the throttle but must not override the missing account.
TEST_F(SessionMirrorLiveTest, NothingIsSentWhileNoAccountIsPaired)
{
    Desk desk(clock, false);
    BackendMirror& uploader = *desk.uploader;
    const QString sid = "unpaired-" + desk.device;
    QCoro::waitFor(uploader.syncSessionImmediately(conversation(sid, SessionState::completed)));
    QCoro::waitFor(uploader.syncSessions({conversation(sid, SessionState::idle)}));
    QCoro::waitFor(uploader.enqueueLiveStatus({.sessionId = sid, .state = "active", .force = true}));
    // Gives false just as a refused write does: nothing was stored.
    EXPECT_FALSE(QCoro::waitFor(uploader.syncTuiState(sid, QVariantMap{{"kind", "menu"}}, std::nullopt)));
    EXPECT_TRUE(rows("sessions", "device_id=eq." + desk.device).isEmpty());
    EXPECT_TRUE(rows("session_live_status", "device_id=eq." + desk.device).isEmpty());
}
