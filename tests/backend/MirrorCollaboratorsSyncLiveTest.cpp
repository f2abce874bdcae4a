// The mirror's sync collaborators, each built alone through its own interface against the
// backend stand-in: the account link, the live status writes, the shared preferences and the
// stale-row clean-up.

#include "backend/AccountLink.h"
#include "backend/AgentMirrorSync.h"
#include "shared/Agent.h"
#include "backend/BackendClient.h"
#include "backend/BackendRows.h"
#include "backend/DonePushNotifier.h"
#include "backend/FunctionsClient.h"
#include "backend/LiveActivityPublisher.h"
#include "backend/LiveStatusSync.h"
#include "backend/PermissionPublisher.h"
#include "backend/PermissionRows.h"
#include "backend/PreferencesSync.h"
#include "backend/ProjectSessionsLoader.h"
#include "backend/SessionBackfills.h"
#include "backend/SessionRowMirror.h"
#include "backend/SessionRowsSync.h"
#include "backend/StaleSessionCleanup.h"
#include "backend/TurnsSync.h"
#include "services/AppSignals.h"
#include "shared/SessionIds.h"

#include "LiveDesk.h"
#include "support/BackendStandin.h"
#include "support/FakeClock.h"
#include "support/FakeMirrorHost.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "support/TestFiles.h"
#include "transcripts/ProjectIdentity.h"
#include "usage/AgentUsage.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

class MirrorCollaboratorsSyncLiveTest : public PairedAccountTest {
protected:
    // The filter is a raw query string, so callers pass the column operators themselves, such as
    // "user_id=eq." plus an id. A reply whose body is not an array reads as no rows, because
    // toArray() then gives an empty array.
    [[nodiscard]] QJsonArray rows(const QString& table, const QString& filter)
    {
        return standin.service("GET", table + "?" + filter).json.toArray();
    }
    // A missing row comes back as an empty object, which is what the "nothing is written" checks
    // look for. On such an object value("state") is undefined and equals no text, so a comparison
    // with an expected state fails instead of crashing. If several rows share the session id, the
    // first one is used.
    [[nodiscard]] QJsonObject row(const QString& table, const QString& sessionId)
    {
        const QJsonArray found = rows(table, "session_id=eq." + sessionId);
        return found.isEmpty() ? QJsonObject() : found.first().toObject();
    }
};

// Three things must be present together: an attached client, an adopted account and a device id.
// The first link adopts before it attaches and the second attaches before it adopts, and the
// nameless one still refuses with both in place, so the device id alone decides there.
TEST_F(MirrorCollaboratorsSyncLiveTest, RowsAreWritableOnlyWithABackendADeviceAndAnAccount)
{
    AccountLink link(device, QStringLiteral("Desk"));
    link.adopt(account);
    EXPECT_FALSE(link.writableAccount()) << "no backend yet";
    link.attach(client.get());
    EXPECT_EQ(link.writableAccount(), account);
    link.clear();
    EXPECT_FALSE(link.writableAccount()) << "unpaired";

    AccountLink nameless(QString(), QStringLiteral("Desk"));
    nameless.attach(client.get());
    nameless.adopt(account);
    EXPECT_FALSE(nameless.writableAccount()) << "no device id";
}

/// Counts what the live status writes report.
struct CountingReports final : LiveStatusSync::Reports {
    // Counts across sessions, since the session id is not recorded; a test that writes for several
    // sessions would see their sum.
    int written = 0;
    QStringList failed;

    // A QCoro task starts running when it is called, so the count is up to date before the caller
    // awaits the result.
    QCoro::Task<> statusWritten() override
    {
        ++written;
        co_return;
    }
    QCoro::Task<> statusFailed(QString, QString state) override
    {
        failed << state;
        co_return;
    }
};

// Wires the live status writer to the real publishers around it. Members are initialised in the
// order they are declared, and later ones take references to earlier ones: parts needs the clock,
// functions needs parts, and liveActivity needs sync for its ledger. Moving a member up past
// something it uses would hand it an object not yet constructed.
class LiveStatusSyncLiveTest : public MirrorCollaboratorsSyncLiveTest {
protected:
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());
    QString sessionId = uniqueId("sess-");
    PreferencesSync preferences{accountLink, userSettings.manager};
    SessionRowMirror sessionRows;
    PermissionRows permissionRows{accountLink, device};
    const MirrorParts parts = mirrorParts(*clock);
    FunctionsClient functions{parts};
    std::shared_ptr<MirrorHost> appHost = std::make_shared<FakeMirrorHost>();
    QuietPublisherHost publisherHost;
    PermissionPublisher permissionPublisher{parts, permissionRows, functions, appHost, publisherHost};
    CountingReports reports;
    LiveStatusSync sync{parts, sessionRows, reports};
    // Shares the ledger that sync fills on accepted writes. This is how a tool reported through
    // write() shows up in a later push without being passed to the publisher.
    LiveActivityPublisher liveActivity{parts, functions, preferences, permissionPublisher, sessionRows, sync.ledger()};

    // Stamps the fixture's session id on the update, so tests leave it out, and blocks until the
    // write has finished. The row can therefore be read on the next line.
    void write(LiveStatusUpdate update)
    {
        update.sessionId = sessionId;
        QCoro::waitFor(sync.enqueue(std::move(update)));
    }
};

// The clock runs 0 s, 0.3 s, 1.3 s. The Bash status goes out at 0 s and its repeat at 0.3 s is
// held back; the Read status also comes at 0.3 s but differs, so it is sent; its repeat at 1.3 s
// is a full second after that write and is sent too. The interval thus lies above 300 ms and is at
// most 1 s.
TEST_F(LiveStatusSyncLiveTest, AnUnchangedStatusIsWrittenAgainOnlyAfterTheThrottleInterval)
{
    // The token counts are not part of what the throttle compares, so they show whether a write was sent.
    const auto tokens = [&] { return row("session_live_status", sessionId).value("input_tokens").toInteger(); };
    write({.state = "active", .tool = "Bash", .toolInput = QString(400, 'x'), .inputTokens = 12});
    const QJsonObject first = row("session_live_status", sessionId);
    EXPECT_EQ(first.value("state"), "active");
    EXPECT_EQ(first.value("current_tool"), "Bash");
    // The tool input is cut before it is stored: 400 characters go in and 300 arrive.
    EXPECT_EQ(first.value("tool_input").toString().size(), 300);
    EXPECT_EQ(first.value("user_id"), account);
    EXPECT_EQ(first.value("device_id"), device);
    EXPECT_EQ(tokens(), 12);

    clock->advance(300ms);
    write({.state = "active", .tool = "Bash", .toolInput = QString(400, 'x'), .inputTokens = 40});
    EXPECT_EQ(tokens(), 12) << "an identical status within the interval is not sent";

    // The clock has not moved since the held-back write, so the changed tool is the reason this
    // one passes. It also carries the count of 40 that the previous write could not deliver.
    write({.state = "active", .tool = "Read", .toolInput = "main.cpp", .inputTokens = 40});
    EXPECT_EQ(row("session_live_status", sessionId).value("current_tool"), "Read") << "a new tool goes at once";
    EXPECT_EQ(tokens(), 40);

    clock->advance(1s);
    write({.state = "active", .tool = "Read", .toolInput = "main.cpp", .inputTokens = 80});
    EXPECT_EQ(tokens(), 80) << "the same status is refreshed after the interval";
    EXPECT_EQ(reports.written, 3) << "each accepted write is reported, the held-back one not";
    EXPECT_TRUE(reports.failed.isEmpty());
}

// An open question outranks later statuses until an update arrives that carries a start time.
// Neither a working state nor a completion without one is enough to replace it.
TEST_F(LiveStatusSyncLiveTest, AnOpenQuestionHoldsUntilItsAnswer)
{
    const QJsonArray question{QJsonObject{{"question", "Which branch?"}}};
    write({.state = "question", .questionData = question});
    EXPECT_EQ(row("session_live_status", sessionId).value("state"), "question");
    // toString() gives an empty string for anything but a JSON string, so this also shows that the
    // question list is stored as text and not as a nested array.
    EXPECT_FALSE(row("session_live_status", sessionId).value("question_data").toString().isEmpty());

    // Two seconds is beyond the interval that the throttle test establishes, so what keeps the
    // next two writes out is the question and not the throttle.
    clock->advance(2s);
    write({.state = "active", .tool = "Bash"});
    write({.state = "completed"});
    EXPECT_EQ(row("session_live_status", sessionId).value("state"), "question") << "the question stays on the phone";

    // The start time is the current fake time, 2 s after the question was written, which marks the
    // work as begun after it.
    write({.state = "active", .startedAt = clock->now()});
    const QJsonObject answered = row("session_live_status", sessionId);
    EXPECT_EQ(answered.value("state"), "active") << "work started anew ends the hold";
    // isNull() is true for a JSON null but not for an absent key, so the column has to be present
    // and emptied; a row left without it would fail here.
    EXPECT_TRUE(answered.value("question_data").isNull());
}

TEST_F(LiveStatusSyncLiveTest, NothingIsWrittenWithoutAPairedAccount)
{
    // The link is cleared after sync was built, so this also checks that the account is looked up
    // at the time of the write and not remembered from construction.
    accountLink.clear();
    write({.state = "active", .tool = "Bash"});
    EXPECT_TRUE(row("session_live_status", sessionId).isEmpty());
}

class LiveActivityPublisherLiveTest : public LiveStatusSyncLiveTest {
protected:
    [[nodiscard]] QList<QJsonObject> pushes()
    {
        QList<QJsonObject> bodies;
        for (const QJsonValue& pushed :
             rows("push_requests", "order=id&function_name=eq.update-live-activity&user_id=eq." + account))
            bodies << pushed.toObject().value("body").toObject();
        return bodies;
    }
    void commitRow(const QString& state)
    {
        (void)sessionRows.commit({.userId = account,
                                  .sessionId = sessionId,
                                  .agentType = "Claude",
                                  .projectName = "project",
                                  .state = state,
                                  .deviceId = device,
                                  .updatedAt = BackendRows::timestampText(clock->now())});
    }
    // Waits for the whole push, including the bookkeeping after the request, so a following push()
    // already compares with what this one showed.
    void push(bool force = false) { QCoro::waitFor(liveActivity.pushActive(force)); }
};

// A push needs a change in what is shown and enough distance from the session's last push; force
// lifts the second condition here, but not the need for an account. The pushes counted go 1 at 0
// s, still 1 at 5 s, 2 for Read, still 2 for Edit at the same moment, then 3 when Edit is forced.
TEST_F(LiveActivityPublisherLiveTest, AWorkingSessionIsPushedOnceForEachChangeOfWhatItShows)
{
    commitRow("active");
    write({.state = "active", .tool = "Bash", .toolInput = "make"});  // the write itself pushes nothing here
    push();
    ASSERT_EQ(pushes().size(), 1);
    const QJsonObject body = pushes().constLast();
    EXPECT_EQ(body.value("session_id"), sessionId);
    EXPECT_EQ(body.value("user_id"), account);
    EXPECT_FALSE(body.contains("device_id")) << "the live activity is the account's, not a device's";
    EXPECT_EQ(body.value("content_state")["state"], "active");

    // Five seconds is past the 3 s throttle, so the unchanged content is the one reason left for
    // sending nothing.
    clock->advance(5s);
    push();
    EXPECT_EQ(pushes().size(), 1) << "nothing new to show";

    write({.state = "active", .tool = "Read", .toolInput = "main.cpp"});
    push();
    EXPECT_EQ(pushes().size(), 2) << "the tool of the last accepted live status is part of what shows";

    // The clock stands still between the Read push and this one. The content did change, so it is
    // the throttle that holds it back.
    write({.state = "active", .tool = "Edit", .toolInput = "main.cpp"});
    push();
    EXPECT_EQ(pushes().size(), 2) << "held back within 3 s of the session's last push";
    push(true);
    EXPECT_EQ(pushes().size(), 3) << "a forced push passes the throttle";

    accountLink.clear();
    // Moving past the throttle and forcing the push leaves the missing account as the only thing
    // that can stop it.
    clock->advance(5s);
    push(true);
    EXPECT_EQ(pushes().size(), 3) << "nothing goes out without a paired account";
}

// A completed row still gives the activity a session to name, but its content reads "idle" and not
// "completed". The second push has nothing new to show and is dropped, while a forced one repeats
// the same idle state.
TEST_F(LiveActivityPublisherLiveTest, WithNothingWorkingTheIdleStateShowsOnce)
{
    commitRow("completed");
    push();
    ASSERT_EQ(pushes().size(), 1);
    EXPECT_EQ(pushes().constLast().value("session_id"), sessionId);
    EXPECT_EQ(pushes().constLast().value("content_state")["state"], "idle");
    push();
    EXPECT_EQ(pushes().size(), 1) << "the idle state shows already";
    push(true);
    EXPECT_EQ(pushes().size(), 2);
}

TEST_F(LiveActivityPublisherLiveTest, APushThatOutlivesItsPublisherEndsQuietly)
{
    commitRow("active");
    // Built on the heap, apart from the fixture's liveActivity, so that it can be destroyed in the
    // middle of a push. What it refers to belongs to the fixture and outlives both it and the
    // coroutine.
    auto publisher = std::make_unique<LiveActivityPublisher>(parts, functions, preferences, permissionPublisher,
                                                             sessionRows, sync.ledger());
    QCoro::Task<> pushing = publisher->pushActive(false);  // suspended on its request
    // The task still owns the coroutine frame, but the publisher it was called on is gone. When
    // the reply arrives, the resumed code must notice this before it touches a member; otherwise
    // the wait below would run into freed memory.
    publisher.reset();
    QCoro::waitFor(std::move(pushing));
    EXPECT_EQ(pushes().size(), 1) << "the request went out; only the bookkeeping after it is skipped";
}

/// The rest of the mirror as the sessions pass sees it: no phone commands, no projects to upload.
struct QuietSyncHost final : TurnsSync::Host, SessionRowsSync::Host {
    std::optional<QString> takeDispatchedCommand(const QString&, const QString&) override { return std::nullopt; }
    QCoro::Task<> syncDeviceProjects(QList<ConversationReader::ConversationInfo>) override { co_return; }
};

// Adds the sessions pass on top of the live status fixture. rowsSync gets the same sync,
// liveActivity and sessionRows as the tests use, so a status enqueued directly and one that
// follows from a row end up in the same state. turns and donePushes are declared before it because
// it refers to them.
class SessionRowsSyncLiveTest : public LiveStatusSyncLiveTest {
protected:
    QuietSyncHost syncHost;
    TurnsSync turns{parts, 1s, sessionRows, syncHost};
    DonePushNotifier donePushes{functions, preferences, sessionRows, *clock};
    SessionRowsSync rowsSync{parts,
                             sessionRows,
                             {turns, sync, liveActivity, donePushes, permissionPublisher, permissionRows},
                             appHost,
                             syncHost};

    // The modification time is taken from the fake clock at the moment of the call. A test that
    // advances the clock afterwards must set lastModified again if the session is to look recently
    // written.
    [[nodiscard]] ConversationReader::ConversationInfo working() const
    {
        return {.projectName = "project",
                .projectPath = "/home/dev/project",
                .sessionId = sessionId,
                .lastModified = clock->now(),
                .branchName = "main",
                .state = ConversationReader::SessionState::active,
                .agentType = ConversationReader::AgentType::claude};
    }
};

// markReplaced gets only the two ids, so what it completes is the row that syncNow wrote before.
// That order matters: the successor itself needs no row of its own.
TEST_F(SessionRowsSyncLiveTest, ASessionIsWrittenAndAClearedOnePointsToItsSuccessor)
{
    QCoro::waitFor(rowsSync.syncNow(working()));
    const QJsonObject written = row("sessions", sessionId);
    EXPECT_EQ(written.value("state"), "active");
    EXPECT_EQ(written.value("branch_name"), "main");
    EXPECT_EQ(written.value("user_id"), account);
    EXPECT_EQ(written.value("device_id"), device);

    const QString successor = uniqueId("sess-");
    QCoro::waitFor(rowsSync.markReplaced(sessionId, successor));
    const QJsonObject replaced = row("sessions", sessionId);
    EXPECT_EQ(replaced.value("state"), "completed");
    EXPECT_EQ(replaced.value("replaced_by"), successor);
}

TEST_F(SessionRowsSyncLiveTest, NothingIsWrittenWithoutAPairedAccount)
{
    accountLink.clear();
    QCoro::waitFor(rowsSync.syncNow(working()));
    EXPECT_TRUE(row("sessions", sessionId).isEmpty());
}

// Works on commit() alone, which returns its verdicts directly, so nothing is awaited and no table
// is read. The verdict for a row depends on what was committed earlier for the same session, which
// is why the cases are sequences of steps and not single rows.
TEST_F(SessionRowsSyncLiveTest, DonePushesFollowFinishedTurnsOnceAndLiveStatusFollowsEveryLaterRow)
{
    // Hides the fixture's row() within this test: here the name builds a row to commit and does
    // not read one. The default user message time stands for one and the same turn, so steps that
    // leave it alone describe that turn again.
    const auto row = [](QString state, std::optional<QString> reply, QString userTime = "2026-03-02T11:00:00Z") {
        return SessionRow{.sessionId = "s", .agentType = "Claude", .state = state, .lastUserMessage = "do it",
                          .lastAssistantMessage = reply, .lastUserMessageTime = userTime};
    };
    // Has no reply text, which would normally hold a push back; the isDoneCompletion flag is what
    // lets it count as finished anyway.
    SessionRow codexDone = row("completed", std::nullopt);
    codexDone.agentType = "Codex";
    codexDone.isDoneCompletion = true;
    SessionRow child = row("completed", "ok");
    child.replacedBy = "parent";
    struct Step {
        SessionRow row;
        bool pushDone;
        bool pushLiveStatus;
    };
    struct Case {
        const char* name;
        QList<Step> steps;
    };
    // A session's first row gives neither push, as there is nothing to compare it with. A
    // completion with blank text leaves the push owed, and the next completion with text pays it.
    // Finishing again with the same user message time pushes nothing more. In the stale case the
    // active row has its user message at 11:00:02 and the completion at 11:00:00, so the
    // completion belongs to an earlier turn: the done push is dropped, while the live status still
    // follows. A replaced child gets neither.
    const QList<Case> cases{
        {"first completed row", {{row("completed", "ok"), false, false}}},
        {"active then completed, then a new reply",
         {{row("active", "ok"), false, false}, {row("completed", "ok"), true, true}, {row("completed", "more"), false, true}}},
        {"the same turn finishing again",
         {{row("active", "ok"), false, false},
          {row("completed", "ok"), true, true},
          {row("active", "ok"), false, true},
          {row("completed", "ok"), false, true}}},
        {"completed without text owes the push",
         {{row("active", "ok"), false, false}, {row("completed", "  "), false, true}, {row("completed", "ok"), true, true}}},
        {"a stale completion",
         {{row("active", "ok", "2026-03-02T11:00:02Z"), false, false}, {row("completed", "ok"), false, true}}},
        {"a Codex child", {{row("active", "ok"), false, false}, {child, false, false}}},
        {"a Codex done completion pays an owed push",
         {{row("active", "ok"), false, false}, {row("completed", std::nullopt), false, true}, {codexDone, true, true}}},
        {"a Codex done completion owes when nothing is owed", {{codexDone, false, false}, {row("completed", "ok"), true, true}}},
    };
    // Each case is a session of its own.
    for (const Case& c : cases) {
        // A fresh capture for each case, so a suppression logged by one case cannot satisfy or
        // spoil the check of the next.
        LogCapture log;
        const QString id = uniqueId("s");
        for (qsizetype i = 0; i < c.steps.size(); ++i) {
            SessionRow written = c.steps[i].row;
            written.sessionId = id;
            // One verdict comes back for each committed row; with a single row in the list, the
            // first is the one for this step.
            const SessionUploadCommit commit = rowsSync.commit({written}).constFirst();
            EXPECT_EQ(commit.shouldPushDone, c.steps[i].pushDone) << c.name << " step " << i;
            EXPECT_EQ(commit.shouldPushLiveStatus, c.steps[i].pushLiveStatus) << c.name << " step " << i;
        }
        // Compares in both directions: the suppression must be logged in the stale case and must
        // be absent in the others, where a push withheld for a different reason should not be
        // reported as stale.
        EXPECT_EQ(log.contains(QStringLiteral("[Vestibrook] done push stale-completed suppressed sid=") + SessionIds::logId(id)),
                  QByteArray(c.name) == "a stale completion")
            << c.name;
    }
}

// What is carried over depends on the state. An idle row gets both the user message and the reply,
// a completed one gets the user message but no reply, and an active one gets neither.
TEST_F(SessionRowsSyncLiveTest, FinishedRowsTakeMissingMessagesFromTheCommittedRow)
{
    using ConversationReader::SessionState;
    (void)rowsSync.commit(
        {{.sessionId = "s", .state = "active", .lastUserMessage = "ask", .lastAssistantMessage = "answer"}});
    struct Case {
        SessionState state;
        std::optional<QString> user;
        std::optional<QString> reply;
    };
    for (const Case& c : QList<Case>{{SessionState::idle, "ask", "answer"},
                                     {SessionState::completed, "ask", std::nullopt},
                                     {SessionState::active, std::nullopt, std::nullopt}}) {
        SessionRow row{.sessionId = "s"};
        rowsSync.carryForwardLastMessages(c.state, row);
        EXPECT_EQ(row.lastUserMessage, c.user);
        EXPECT_EQ(row.lastAssistantMessage, c.reply);
    }
    // The optional holds a value here, an empty string, so it differs from the unset field in the
    // loop above. Testing for emptiness instead of for a value would replace it with "ask".
    SessionRow empty{.sessionId = "s", .lastUserMessage = QString()};
    rowsSync.carryForwardLastMessages(SessionState::idle, empty);
    EXPECT_EQ(empty.lastUserMessage, QString());  // empty is not missing
}

// The session is handed in as active throughout, so a stored "completed" can come only from the
// earlier mark. The mark holds at 30 s and no longer at 181 s, and a user message dated after the
// finish ends it even within that time.
TEST_F(SessionRowsSyncLiveTest, AnAnsweredRemotePromptReadsCompletedUntilTheUserWritesAgainOrItAgesOut)
{
    struct Case {
        const char* name;
        qint64 finishedAgo;
        qint64 userMessageAfterFinish;
        QString expected;
    };
    // Both numbers are seconds counted from the finish: the first says how much later the row is
    // synced, the second when the user's last message was written. With -10 the message is the
    // prompt that was answered; with 1 it is a new one.
    for (const Case& c : QList<Case>{{"answered 30 s ago", 30, -10, "completed"},
                                     {"aged out", 181, -10, "active"},
                                     {"the user wrote again", 30, 1, "active"}}) {
        ConversationReader::ConversationInfo session = working();
        session.sessionId = uniqueId("inline-");
        // Read before the mark is set and with the clock standing still, so it equals the time at
        // which the mark is made. The clock runs on across the cases, which is harmless because
        // each has its own session id.
        const QDateTime finished = clock->now();
        QCoro::waitFor(rowsSync.markInlineRemotePromptCompleted(session.sessionId, std::nullopt, std::nullopt));
        clock->advance(std::chrono::seconds(c.finishedAgo));
        // Brings the modification time up to the advanced clock, so that the session does not look
        // untouched since before the wait.
        session.lastModified = clock->now();
        session.lastAssistantMessage = "Done.";
        session.lastUserMessageTime = finished.addSecs(c.userMessageAfterFinish);
        QCoro::waitFor(rowsSync.syncNow(session));
        EXPECT_EQ(row("sessions", session.sessionId)["state"].toString(), c.expected) << c.name;
    }
}

// Follows three sessions: one that ended more than 11 minutes before the last pass, one that ended
// a single pass before it, and one still running. Forgetting takes both conditions, being gone
// from the list and having settled, and the steps meet them one at a time.
TEST_F(SessionRowsSyncLiveTest, ASessionThatEndedIsForgottenOnceTheModelDropsItAndItSettled)
{
    using ConversationReader::ConversationInfo;
    using ConversationReader::SessionState;
    const auto listed = [&](const QString& prefix, SessionState state) {
        ConversationInfo session = working();
        session.sessionId = uniqueId(prefix.toUtf8().constData());
        session.lastModified = clock->now();
        session.state = state;
        return session;
    };
    // Takes the session by value, so the original stays active and the finished copy keeps its id
    // and modification time.
    const auto finish = [](ConversationInfo session) {
        session.state = SessionState::completed;
        session.lastAssistantMessage = "Fixed.";
        session.lastMsgType = "done";
        return session;
    };
    // Passes lie 1.1 s apart, longer than the interval after which an unchanged live status is
    // sent again, so a pass is not muted by the one before it.
    const auto pass = [&](const QList<ConversationInfo>& sessions) {
        clock->advance(1100ms);
        QCoro::waitFor(rowsSync.syncAll(sessions));
    };
    const ConversationInfo started = listed("ended-", SessionState::active);
    const ConversationInfo running = listed("working-", SessionState::active);
    QCoro::waitFor(rowsSync.syncNow(started));
    QCoro::waitFor(sync.enqueue({.sessionId = started.sessionId, .state = "tool_use", .tool = "Bash"}));
    // Gives the session terminal state as well as a row and a live status, so the last check can
    // tell whether the live status side forgets it too.
    QCoro::waitFor(sync.syncTuiState(started.sessionId, QVariantMap{{"kind", "menu"}}, std::nullopt));
    const ConversationInfo ended = finish(started);
    pass({ended, running});
    ASSERT_EQ(row("session_live_status", ended.sessionId)["state"], "completed");

    // Still listed long after it ended: its row stays, the one the model's next pass compares with.
    clock->advance(11min);
    const ConversationInfo recent = finish(listed("recent-", SessionState::active));
    pass({ended, running, recent});
    EXPECT_TRUE(rowsSync.rememberedSessionIds().contains(ended.sessionId));

    // Dropped by the model: the settled one goes; the one that just ended may still show on the
    // phone's live activity, and the working one is the orphan check's.
    pass({running});
    EXPECT_EQ(rowsSync.rememberedSessionIds(), (QSet<QString>{running.sessionId, recent.sessionId}));
    // Two targets remain, as many as there are remembered ids: the ended session's menu state went
    // together with its row.
    EXPECT_EQ(sync.tuiScanTargets(clock->now(), 10, 1e9).size(), 2);
}

class SessionBackfillsLiveTest : public SessionRowsSyncLiveTest {
protected:
    SessionBackfills backfills{parts, turns};
};

TEST_F(SessionBackfillsLiveTest, HistoryTakesOnlyTheFinishedSessions)
{
    using ConversationReader::SessionState;
    QList<ConversationReader::ConversationInfo> listed;
    QStringList ids;
    // The order fixes the indexes used below: ids[0] is completed, ids[1] idle and ids[2] active.
    for (const SessionState state : {SessionState::completed, SessionState::idle, SessionState::active}) {
        ConversationReader::ConversationInfo conversation = working();
        conversation.sessionId = uniqueId("sess-");
        conversation.state = state;
        listed << conversation;
        ids << conversation.sessionId;
    }
    QCoro::waitFor(backfills.uploadHistory(listed));
    EXPECT_EQ(row("sessions", ids[0]).value("state"), "completed");
    EXPECT_EQ(row("sessions", ids[0]).value("device_id"), device);
    EXPECT_EQ(row("sessions", ids[1]).value("state"), "idle");
    EXPECT_TRUE(row("sessions", ids[2]).isEmpty()) << "the session passes write working sessions";

    accountLink.clear();
    // A new id is needed because the first upload already left a row under the old one, and that
    // row would make the emptiness check fail.
    listed[0].sessionId = uniqueId("sess-");
    QCoro::waitFor(backfills.uploadHistory(listed));
    EXPECT_TRUE(row("sessions", listed[0].sessionId).isEmpty()) << "nothing without a paired account";
}

// The new name is derived from the project path, and both the session row and the preferences row
// are moved to it. The preferences table must still hold one row afterwards, so the flags are
// renamed in place and not copied beside the old name.
TEST_F(SessionBackfillsLiveTest, ProjectNamesFollowTheirPathsOnceARun)
{
    // The unique last path part gives a display name that no other test uses.
    const QString path = "/home/dev/" + uniqueId("renamed-");
    const QString oldName = uniqueId("old-");
    const QString newName = ConversationReader::projectDisplayName(path);
    ASSERT_NE(newName, oldName);
    // An ASSERT inside a lambda leaves just the lambda, not the test, so after a failed insert the
    // remaining steps still run and fail in turn.
    const auto insert = [&](const QString& table, QJsonObject values) {
        values.insert("user_id", account);
        ASSERT_LT(standin.service("POST", table, values).status, 300);
    };
    insert("sessions", {{"session_id", sessionId}, {"device_id", device}, {"state", "idle"},
                        {"project_name", oldName}, {"project_path", path}, {"agent_type", "Claude"}});
    insert("project_preferences", {{"project_name", oldName}, {"is_pinned", true}});

    QCoro::waitFor(backfills.renameProjectsFromPathsOnce());
    EXPECT_EQ(row("sessions", sessionId).value("project_name"), newName);
    const QJsonArray preferences = rows("project_preferences", "user_id=eq." + account);
    ASSERT_EQ(preferences.size(), 1);
    EXPECT_EQ(preferences.first()["project_name"], newName) << "the phone's flags follow the rename";

    // Restores the old name behind the collaborator's back. A second run that did its work would
    // rename the row again, so the old name surviving shows that it was skipped.
    standin.service("PATCH", "sessions?session_id=eq." + sessionId, QJsonObject{{"project_name", oldName}});
    QCoro::waitFor(backfills.renameProjectsFromPathsOnce());
    EXPECT_EQ(row("sessions", sessionId).value("project_name"), oldName) << "once a run";
}

// Loads sessions from transcript files in the temporary home. The project folder and the
// transcripts are separate places: the files lie under .claude/projects in a directory named by
// the encoded folder path.
class ProjectSessionsLoaderLiveTest : public SessionRowsSyncLiveTest {
protected:
    ProjectSessionsLoader loader{parts, turns, {}};
    QString folder = home.path("project");

    /// A Claude transcript of the project whose prompt was written `age` seconds ago.
    QString transcript(int age)
    {
        const QString id = uniqueId("sess-");
        // Uses the real time, not the fixture's fake clock, for both the prompt and the file.
        const QDateTime at = QDateTime::currentDateTimeUtc().addSecs(-age);
        const QJsonObject prompt{{"type", "user"},
                                 {"cwd", folder},
                                 {"sessionId", id},
                                 {"timestamp", at.toString(Qt::ISODateWithMs)},
                                 {"message", QJsonObject{{"role", "user"}, {"content", "Hello"}}}};
        const QString path = home.write(".claude/projects/" + ConversationReader::encodeProjectPath(folder) + "/" + id
                                            + ".jsonl",
                                        QJsonDocument(prompt).toJson(QJsonDocument::Compact) + "\n");
        // Without this both files would carry the moment they were written, and their modification
        // times would contradict the ages given in the prompts.
        setModified(path, at);
        return id;
    }
    // Passes the folder with a trailing slash, while the reply and the stored row are expected
    // without it, so the path has to be normalised. If loading fails, the text is a plain message
    // that parses to an empty object, and the caller's checks then fail too.
    [[nodiscard]] QJsonObject load(const QString& options)
    {
        const ProjectSessionsLoader::Outcome outcome = QCoro::waitFor(loader.load(folder + "/", options));
        EXPECT_TRUE(outcome.loaded) << outcome.text.toStdString();
        return QJsonDocument::fromJson(outcome.text.toUtf8()).object();
    }
};

TEST_F(ProjectSessionsLoaderLiveTest, PagesUploadTheMostRecentSessionsNotYetLoaded)
{
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString older = transcript(120);
    const QString newer = transcript(60);

    // With a limit of 1 the 60 s old session is taken and the 120 s old one left, while "total"
    // still counts both.
    const QJsonObject first = load(R"({"limit":1})");
    EXPECT_EQ(first.value("loaded"), 1);
    EXPECT_EQ(first.value("total"), 2);
    EXPECT_EQ(first.value("project_path"), folder);
    EXPECT_EQ(row("sessions", newer).value("device_id"), device);
    EXPECT_EQ(row("sessions", newer).value("project_path"), folder);
    EXPECT_TRUE(row("sessions", older).isEmpty());

    // The limit leaves room for five, but one of the two sessions is named as loaded already, so a
    // single one is uploaded. The count covers this page, not the pages so far.
    const QJsonObject next = load(QStringLiteral(R"({"limit":5,"loaded_session_ids":["%1"]})").arg(newer));
    EXPECT_EQ(next.value("loaded"), 1);
    EXPECT_FALSE(row("sessions", older).isEmpty());

    const ProjectSessionsLoader::Outcome nowhere = QCoro::waitFor(loader.load(std::nullopt, "{}"));
    EXPECT_FALSE(nowhere.loaded);
    EXPECT_EQ(nowhere.text, "Project path is required");
}

TEST_F(MirrorCollaboratorsSyncLiveTest, AgentRowsCarryTheirOwnerAndUsageUploadsOnEveryDueTick)
{
    FakeClock clock;
    AgentMirrorSync agents(mirrorParts(clock));
    const QString sid = uniqueId("status-");
    QCoro::waitFor(agents.uploadStatus({Agent::codex, sid, AgentStatus::done, std::nullopt, std::nullopt, clock.now()}));
    const QJsonObject status = row("agent_status", sid);
    EXPECT_EQ(status["agent_name"], "codex");
    EXPECT_EQ(status["status"], "DONE");
    EXPECT_EQ(status["user_id"], account);

    // Uploads a percentage and reads the table back, so the result is whatever is stored, which
    // may be the value of an earlier call. If nothing is stored, at(0) is undefined and the
    // comparison fails without a crash.
    const auto usage = [&](int sessionPct) {
        QCoro::waitFor(agents.syncUsage({{"claude", AgentUsage{.agent = "claude", .sessionPct = sessionPct}}}));
        return rows("agent_usage", "select=*&device_id=eq." + device);
    };
    EXPECT_EQ(usage(10).at(0).toObject().value("session_pct"), 10);
    clock.advance(10s);
    EXPECT_EQ(usage(20).at(0).toObject().value("session_pct"), 10);  // not due yet
    // Together with the 10 s before, this makes 29.95 s since the first upload. The skipped call
    // in between must not restart the count, or this one would be just 19.95 s old and be skipped
    // as well.
    clock.advance(19'950ms);  // a timer tick a little early still counts
    const QJsonObject latest = usage(30).at(0).toObject();
    EXPECT_EQ(latest["session_pct"], 30);
    EXPECT_EQ(latest["user_id"], account);
}

TEST_F(MirrorCollaboratorsSyncLiveTest, PreferencesTakeThePhonesFlagsAndShareTheOnesSetBeforePairing)
{
    const QString phonePinned = uniqueId("web-");
    const QString phoneMuted = uniqueId("noisy-");
    const QString localPinned = uniqueId("solo-");
    // Each row sets one flag and leaves out the other, so the fetch also has to cope with a
    // project that is pinned but not muted, and the reverse.
    for (const QJsonObject& flags : {QJsonObject{{"project_name", phonePinned}, {"is_pinned", true}},
                                     QJsonObject{{"project_name", phoneMuted}, {"is_muted", true}}}) {
        QJsonObject phoneRow = flags;
        phoneRow.insert("user_id", account);
        ASSERT_LT(standin.phone(account, "POST", "project_preferences", phoneRow).status, 300);
    }

    PreferencesSync preferences(accountLink, userSettings.manager);
    // Set before a client is attached, so it can only be kept locally at first. The fetch then has
    // to merge in both directions: the phone's flags are added to this set, and this one is sent
    // to the account instead of being overwritten.
    preferences.setPinnedProjects({localPinned});
    preferences.attach(client.get(), nullptr);
    QCoro::waitFor(preferences.fetchProjectPreferences());

    EXPECT_EQ(preferences.pinnedProjects(), (QSet<QString>{phonePinned, localPinned}));
    EXPECT_EQ(preferences.mutedProjects(), QSet<QString>{phoneMuted});
    const QJsonArray shared = rows("project_preferences", "user_id=eq." + account + "&project_name=eq." + localPinned);
    ASSERT_EQ(shared.size(), 1) << "the flag set here joins the account";
    EXPECT_TRUE(shared.first()["is_pinned"].toBool());
    EXPECT_FALSE(shared.first()["is_muted"].toBool());
}

TEST_F(MirrorCollaboratorsSyncLiveTest, EachUserSettingIsWrittenIntoTheAccountsOneRowAndKeepsTheOther)
{
    PreferencesSync preferences(accountLink, userSettings.manager);
    QCoro::waitFor(preferences.syncSyncTurns(12));
    EXPECT_TRUE(rows("user_settings", "user_id=eq." + account).isEmpty()) << "no client, no write";

    preferences.attach(client.get(), nullptr);
    // Two settings are written one after the other into the same row. If the second write sent the
    // whole row or inserted another, the style would be lost or the count of rows would be 2.
    QCoro::waitFor(preferences.syncCharacterStyle("robot"));
    QCoro::waitFor(preferences.syncSyncTurns(12));
    const QJsonArray stored = rows("user_settings", "user_id=eq." + account);
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored.first()["character_style"], "robot");
    EXPECT_EQ(stored.first()["sync_turns"], 12);
    EXPECT_EQ(preferences.characterStyle(), "robot");
}

// The phone's turn count lands in the settings here, clamped, and is not announced for the
// backend, so it does not travel back.
TEST_F(MirrorCollaboratorsSyncLiveTest, ThePhonesTurnCountLandsInTheSettingsWithoutGoingBack)
{
    // The check below shows clamping only as long as 40 is above maxSyncTurns; raising that limit
    // to 40 or more calls for a larger number here.
    const auto stored = standin.phone(account, "POST", "user_settings", QJsonObject{{"user_id", account}, {"sync_turns", 40}});
    ASSERT_LT(stored.status, 300);
    QList<int> announced;
    // The lambda holds a reference to the local list while the signal's sender is shared and
    // outlives the test, so it must be disconnected before the list goes out of scope.
    const QMetaObject::Connection announcing = QObject::connect(
        &AppSignals::shared(), &AppSignals::syncTurnsChanged, [&](int turns) { announced.append(turns); });
    PreferencesSync preferences(accountLink, userSettings.manager);
    preferences.attach(client.get(), nullptr);
    QCoro::waitFor(preferences.fetchUserSettings());
    QObject::disconnect(announcing);
    EXPECT_EQ(userSettings.manager.syncTurns(), SettingsManager::maxSyncTurns);
    EXPECT_EQ(announced, QList<int>());
}

// Inserts rows of known age and state, runs one clean-up over them and compares each row's state.
// A row is idled when it is old enough for its state, belongs to this device and is not held by
// the model.
TEST_F(MirrorCollaboratorsSyncLiveTest, StaleCleanupIdlesOnlyThisDevicesAbandonedRows)
{
    const QString otherDevice = uniqueId("desk-");
    // Ages count back from the real time, since the clean-up below is given mirrorParts() without
    // a fake clock.
    const auto ago = [](int seconds) {
        return BackendRows::timestampText(QDateTime::currentDateTimeUtc().addSecs(-seconds));
    };
    struct Case {
        const char* name;
        const char* table;
        const char* state;
        int age;
        bool held;
        bool ownDevice;
        const char* expected;
    };
    // Ages are in seconds. Working states have gone stale at 400 but not at 60. Completed rows sit
    // on either side of two hours, 7200 s: 7300 is idled and 7000 is kept. The other device's row,
    // at 4000, would be stale by age and is spared for its owner alone.
    const QList<Case> cases{
        {"working long ago", "sessions", "active", 400, false, true, "idle"},
        {"working just now", "sessions", "active", 60, false, true, "active"},
        {"question the model holds", "sessions", "question", 400, true, true, "question"},
        {"question nobody holds", "sessions", "question", 400, false, true, "idle"},
        {"completed hours ago", "sessions", "completed", 7300, false, true, "idle"},
        {"completed within two hours", "sessions", "completed", 7000, false, true, "completed"},
        {"another device's work", "sessions", "active", 4000, false, false, "active"},
        {"tool running long ago", "session_live_status", "tool_use", 400, false, true, "idle"},
        {"compacting the model holds", "session_live_status", "compacting", 400, true, true, "compacting"},
    };
    QHash<QString, Case> byId;
    QSet<QString> held;
    for (const Case& c : cases) {
        const QString sessionId = uniqueId("sess-");
        byId.insert(sessionId, c);
        if (c.held)
            held.insert(sessionId);
        const bool sessionsTable = QLatin1String(c.table) == QLatin1String("sessions");
        const bool workingState = QLatin1String(c.state) != QLatin1String("completed");
        QJsonObject r{{"session_id", sessionId}, {"user_id", account}, {"state", c.state},
                      {"device_id", c.ownDevice ? device : otherDevice}};
        // Working session rows age by their last write, the others by their update.
        r.insert(sessionsTable && workingState ? "last_modified" : "updated_at", ago(c.age));
        if (sessionsTable) {
            r.insert("agent_type", "Claude");
            // A completed session row gets a last write of right now, so its age can come only
            // from updated_at. A clean-up that looked at last_modified would leave the 7300 s row
            // completed.
            if (!workingState)
                r.insert("last_modified", ago(0));
        }
        ASSERT_EQ(standin.service("POST", c.table, r).status, 201) << c.name;
    }

    auto host = std::make_shared<FakeMirrorHost>();
    // Answers by session id and ignores the state it is asked about. The set is captured by
    // reference, so it has to live until the clean-up has run.
    host->onHoldsSessionInRowState = [&](const QString& sessionId, const QString&) { return held.contains(sessionId); };
    const std::shared_ptr<MirrorHost> appHost = host;
    StaleSessionCleanup cleanup(mirrorParts(), appHost, 1h);
    QCoro::waitFor(cleanup.run());

    // The table is part of the case, because the live status rows are checked in their own table;
    // the unique session id is enough to find the row there.
    for (auto it = byId.cbegin(); it != byId.cend(); ++it)
        EXPECT_EQ(row(it->table, it.key()).value("state"), it->expected) << it->name;
}

}  // namespace
