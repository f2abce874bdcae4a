// The paired phone answers a permission request: a real blocking hook waits on a recorded
// request, the app publishes it to the backend stand-in, the phone (a client under the phone's
// own credential) answers the row, and the answer comes out of the hook as the agent's decision.

#include "HookTestSupport.h"
#include "LiveAppTest.h"
#include "agents/EventWatcher.h"
#include "agents/HookInstaller.h"
#include "platform/Paths.h"
#include "session/IslandViewModel.h"
#include "session/PendingPermissionCards.h"
#include "session/PermissionBoard.h"
#include "session/RefreshCoordinator.h"
#include "support/EventLoop.h"
#include "support/FakeClock.h"
#include "ui/IslandActions.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <iostream>

namespace {

using namespace std::chrono_literals;

// Fixture that puts the real hook script, the running app and a phone client around one permission
// request. ask() starts the hook and hands back the running process with its row's id;
// phoneAnswers() changes that row as the phone, while submit() and press() answer on the island;
// finishScript() then yields what the agent would read. The app's clock moves only when a test
// advances it, but waitUntil() limits and processEventsFor() pauses are real time.
class RemotePermissionLiveTest : public LiveAppTest {
protected:
    void SetUp() override
    {
        useBuiltHookHelper();
        mirrorEnvironment.staleCleanupInterval = 1h;
        pairedWhenLastRunEnded();
        launch(clock);
        ASSERT_TRUE(controller->eventWatcher().isListening());
        processEventsFor(300ms);  // the permission channel joins
        // The first pass reads back the account's pending rows; on a loaded machine it would
        // otherwise end after a test's own rows were written, and show them as cards again.
        model().refresh(true);
        // Both halves are needed: the initial scan may have been completed by an earlier pass
        // while the refresh started above is still running, and that one could still bring rows
        // in.
        ASSERT_TRUE(waitUntil(
            [&] { return model().hasCompletedInitialScan() && !model().refreshCoordinator().isRefreshing(); }, 10s));
    }

    [[nodiscard]] IslandViewModel& model() const { return controller->islandViewModel(); }

    /// Answers the card as a press of its option on the island.
    void submit(const PermissionInfo& card, const QString& option, std::function<void()> finished)
    {
        controller->permissionDecisions().submit(card, option, std::move(finished));
    }

    /// Starts the blocking hook with the recorded request; answers its published row's id.
    std::pair<std::unique_ptr<QProcess>, qint64> ask()
    {
        // A session of its own: a request resolved here stays resolved for the next minute, and
        // the backend keeps each session's row with the account that wrote it first.
        return ask(QUuid::createUuid().toString(QUuid::WithoutBraces));
    }

    /// The recorded request in `sessionId`, running `command` when one is given.
    std::pair<std::unique_ptr<QProcess>, qint64> ask(const QString& sessionId, const QString& command = {})
    {
        // The recorded payload carries its own session id, so it is replaced before the hook sees
        // it. The card, the row and the events of this request are then all found by `sessionId`.
        QJsonObject payload = fixturePayload(QStringLiteral("claude"), QStringLiteral("PermissionRequest"));
        payload.insert("session_id", sessionId);
        if (!command.isEmpty()) {
            // toObject() returns a copy, so the changed input has to be put back into the payload;
            // the other fields of the recorded input stay as they were.
            QJsonObject input = payload["tool_input"].toObject();
            input.insert("command", command);
            payload.insert("tool_input", input);
        }
        // Counted before the hook starts, because the new card is told apart by position: with one
        // card already waiting, `shown` is 1, the wait is for two rows and the card is read at
        // index 1. This relies on new cards joining at the end of the list, and on no other card
        // coming or going meanwhile.
        const qsizetype shown = model().permissionBoard().cards().rows().size();
        auto hook = startScript(HookInstaller::permissionRequestHookScriptPath(),
                                QJsonDocument(payload).toJson(QJsonDocument::Compact));
        EXPECT_TRUE(waitUntil([&] { return model().permissionBoard().cards().rows().size() == shown + 1; }, 10s)) << "the card shows";
        // The description is the link between card and row. If the card never showed, value()
        // gives a default-constructed card instead of reading past the end, and the failed
        // expectation above has already been recorded.
        const QString description = model().permissionBoard().cards().rows().value(shown).description;
        // Declared outside the lambda so that the last response read by the wait is still there
        // for the loop that picks the id.
        QJsonArray rows;
        EXPECT_TRUE(waitUntil([&] {
            rows = standin.service("GET", "permissions?order=id.desc&status=eq.pending&session_id=eq." + sessionId)
                       .json.toArray();
            return std::any_of(rows.begin(), rows.end(), [&](const QJsonValue& row) { return row["description"] == description; });
        }, 10s)) << "the request is published";
        // The query sorts by descending id, so of several pending rows with the same description
        // the newest is returned.
        for (const QJsonValue& row : rows)
            if (row["description"] == description)
                return {std::move(hook), row["id"].toInteger()};
        // A function that returns a value can't use gtest's fatal assertions, so a missing row is
        // reported as -1. Tests check for an id above 0 before they address a row with it.
        return {std::move(hook), -1};
    }

    /// Presses an option of the card and waits until the decision is through.
    void press(const PermissionInfo& card, const char* option)
    {
        // The callback runs from the event loop that waitUntil() keeps turning, so a plain bool is
        // enough to pass the result along.
        bool finished = false;
        submit(card, QLatin1String(option), [&] { finished = true; });
        EXPECT_TRUE(waitUntil([&] { return finished; }, 10s));
    }

    [[nodiscard]] static QString realtimeLog()
    {
        // Without a runtime path the file name is empty and open() fails. Like an unreadable log
        // this gives empty text, so a test that polls for a line simply keeps waiting.
        QFile log(Paths::runtimeFile("vestibrook-realtime.log").value_or(QString()));
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    }

    /// The phone answers the row by its id, as its app does, with the row's text as it has it.
    void phoneAnswers(qint64 rowId, const char* status, const char* decision, const QJsonObject& text = {})
    {
        // Only the named columns are patched. With no `text` the row keeps the tool name and
        // description the app published.
        QJsonObject answer{{"status", status}, {"decision", decision},
                           {"responded_at", QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}};
        // insert() replaces an existing key, so the entries of `text` win over the three fields
        // set above.
        for (auto it = text.begin(); it != text.end(); ++it)
            answer.insert(it.key(), it.value());
        const auto answered = standin.phone(account, "PATCH", "permissions?id=eq." + QString::number(rowId), answer);
        // A fatal assertion here leaves only this helper; the calling test goes on and fails at
        // its next check.
        ASSERT_LT(answered.status, 300);
    }

    [[nodiscard]] QString rowStatus(qint64 rowId) const
    {
        // When no row matches, indexing the empty array gives an undefined value and toString() an
        // empty string, so a poll sees "no such status" and tries again.
        return standin.service("GET", "permissions?id=eq." + QString::number(rowId)).json[0]["status"].toString();
    }

    [[nodiscard]] QJsonObject row(qint64 rowId) const
    {
        return standin.service("GET", "permissions?id=eq." + QString::number(rowId)).json[0].toObject();
    }

    /// The session's permission events as the phone reads them: kind, then payload.
    [[nodiscard]] QList<std::pair<QString, QJsonObject>> permissionEvents(const QString& sessionId) const
    {
        QList<std::pair<QString, QJsonObject>> events;
        // The session is matched by its first eight characters only, so an event published under a
        // different id with the same beginning is still found. The full id is kept in each entry,
        // which lets a test insist on it. Ordering by event_seq puts a request ahead of its
        // resolution.
        const QJsonArray rows = standin
                                    .service("GET", "conversation_events?order=event_seq&kind=like.permission_*&user_id=eq." +
                                                        account + "&session_id=like." + sessionId.left(8) + "*")
                                    .json.toArray();
        for (const QJsonValue& event : rows)
            events.append({event["session_id"].toString() + u' ' + event["kind"].toString(), event["payload"].toObject()});
        return events;
    }

    [[nodiscard]] qsizetype permissionPushes() const
    {
        // Counts every permission push of this device so far, not just those of one request, so
        // callers compare against a running total. The type sits inside the body, and pushes of
        // other types are left out here.
        const QJsonArray pushes =
            standin.service("GET", "push_requests?select=body&device_id=eq." + device).json.toArray();
        return std::count_if(pushes.begin(), pushes.end(),
                             [](const QJsonValue& push) { return push["body"]["type"] == "permission"; });
    }

    [[nodiscard]] QString cardsText() const
    {
        QStringList cards;
        for (const PermissionInfo& card : model().permissionBoard().cards().rows())
            cards << card.sessionId + u' ' + card.dedupKey + u' ' + card.receivedAt.toString(Qt::ISODateWithMs);
        return cards.join(QStringLiteral("; "));
    }

    static QByteArray decisionLine(const char* behavior)
    {
        // The hook's output is compared byte for byte, so the blanks after the colons and the
        // final newline matter. The raw string stops just inside the opening quote of the behavior
        // value: "allow" then gives a value of "allow" followed by three closing braces.
        return QByteArray(R"({"hookSpecificOutput": {"hookEventName": "PermissionRequest", "decision": {"behavior": ")") +
               behavior + "\"}}}\n";
    }

    // Shared with the app through launch(), so advancing it here moves the app's time as well. It
    // starts at the present because row times such as responded_at come from the system clock.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());
};

TEST_F(RemotePermissionLiveTest, ThePhonesAnswerIsTheAgentsDecision)
{
    struct Case {
        const char* status;
        const char* behavior;
    };
    // Permission pushes seen so far: the first case waits for a total of 1, the second for 2. An
    // extra push in the first case would make the second one's wait fail.
    qsizetype pushes = 0;
    for (const Case& c : {Case{"approved", "allow"}, Case{"denied", "deny"}}) {
        auto [hook, rowId] = ask();
        ASSERT_GT(rowId, 0);
        ASSERT_TRUE(waitUntil([&] { return permissionPushes() == pushes + 1; }, 10s)) << "the phone is told";
        ++pushes;

        // Started before the row is patched, so the printed time covers the phone's own request as
        // well as delivery and the hook's exit. It is reported only; the limit is the ten seconds
        // given to finishScript().
        QElapsedTimer sinceAnswer;
        sinceAnswer.start();
        phoneAnswers(rowId, c.status, c.behavior);
        const ScriptRun run = finishScript(*hook, 10s);
        const qint64 elapsed = sinceAnswer.elapsed();
        EXPECT_EQ(run.exitCode, 0) << c.behavior;
        EXPECT_EQ(run.standardOutput.toStdString(), decisionLine(c.behavior).toStdString());
        std::cout << "[ time ] phone " << c.behavior << " to hook exit: " << elapsed << " ms\n";
        EXPECT_TRUE(waitUntil([&] { return rowStatus(rowId) == "consumed"; }, 5s));
        // The hook can exit before the app has finished tidying up, so the row and the card are
        // each waited for rather than read once.
        EXPECT_TRUE(waitUntil([&] { return model().permissionBoard().cards().rows().isEmpty(); }, 5s))
            << "the card goes with the answer; left: " << cardsText().toStdString();
        clock->advance(16s);  // past the repeat windows: the next request is the same one again
    }
}

TEST_F(RemotePermissionLiveTest, ThePhonesAnswerToARequestAnsweredHereChangesNothing)
{
    auto [hook, rowId] = ask();
    ASSERT_GT(rowId, 0);
    bool finished = false;
    // Option "2" is the denying one and "1" the allowing one, as the decision lines expected in
    // these tests show.
    submit(model().permissionBoard().cards().rows().value(0), QStringLiteral("2"), [&] { finished = true; });
    const ScriptRun run = finishScript(*hook, 10s);
    EXPECT_EQ(run.standardOutput.toStdString(), decisionLine("deny").toStdString());
    // Both the callback and the retired row are awaited, so the phone's answer below surely comes
    // after the local one is complete. Otherwise this would test two answers at once, which the
    // next test does.
    ASSERT_TRUE(waitUntil([&] { return finished && rowStatus(rowId) == "consumed"; }, 10s))
        << "the desktop's answer retires the row";
    EXPECT_EQ(row(rowId)["decision"], "deny") << "the row records the answer given here";

    // A phone that answers anyway, without looking at the row's state.
    phoneAnswers(rowId, "approved", "allow");
    // The patch has just turned the row from consumed and deny into approved and allow. The pause
    // gives the app time to notice, and the checks below pass only if it has written both values
    // back.
    processEventsFor(1500ms);
    EXPECT_TRUE(waitUntil([&] { return rowStatus(rowId) == "consumed"; }, 5s)) << "not offered to the phone again";
    EXPECT_EQ(row(rowId)["decision"], "deny") << "the agent was denied, whatever the phone sent later";
    EXPECT_TRUE(model().permissionBoard().cards().rows().isEmpty());
}

TEST_F(RemotePermissionLiveTest, WhenTheIslandAndThePhoneAnswerTogetherTheRowAndTheEventsKeepTheAnswerTheAgentGot)
{
    struct Case {
        const char* option;  ///< pressed on the island, a moment before the phone's answer lands
        const char* behavior;
        const char* phoneStatus;
        const char* phoneDecision;
    };
    // Island and phone disagree in both directions, so neither a rule that favours denial nor one
    // that favours approval would pass both cases.
    for (const Case& c : {Case{"2", "deny", "approved", "allow"}, Case{"1", "allow", "denied", "deny"}}) {
        const QString sessionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        auto [hook, rowId] = ask(sessionId);
        ASSERT_GT(rowId, 0);
        bool finished = false;
        // submit() is not waited for: the phone's patch goes out while the island's decision may
        // still be on its way to the hook and the backend.
        submit(model().permissionBoard().cards().rows().value(0), QLatin1String(c.option), [&] { finished = true; });
        phoneAnswers(rowId, c.phoneStatus, c.phoneDecision);
        EXPECT_EQ(finishScript(*hook, 10s).standardOutput.toStdString(), decisionLine(c.behavior).toStdString());
        EXPECT_TRUE(waitUntil([&] { return finished; }, 10s));

        // Status and decision have to be right together; a consumed row that still holds the
        // phone's decision doesn't end the wait.
        EXPECT_TRUE(waitUntil([&] { return rowStatus(rowId) == "consumed" && row(rowId)["decision"] == c.behavior; }, 10s))
            << c.behavior << ": " << QJsonDocument(row(rowId)).toJson(QJsonDocument::Compact).toStdString();
        processEventsFor(1500ms);  // the phone's answer has been seen and settled by now
        // Read again without waiting, so a late write that undid the settled row would show up
        // here.
        EXPECT_EQ(row(rowId)["status"], "consumed") << c.behavior;
        EXPECT_EQ(row(rowId)["decision"], c.behavior);

        QList<std::pair<QString, QJsonObject>> sent;
        EXPECT_TRUE(waitUntil([&] { return (sent = permissionEvents(sessionId)).size() >= 2; }, 10s));
        // The wait above ends at two events. A little more time and a second read let a surplus
        // event, such as a resolution for the phone's answer too, break the exact count.
        processEventsFor(300ms);
        sent = permissionEvents(sessionId);
        ASSERT_EQ(sent.size(), 2) << "one request, one resolution, under the session's own id";
        EXPECT_EQ(sent[0].first, sessionId + " permission_request");
        EXPECT_EQ(sent[1].first, sessionId + " permission_resolved");
        EXPECT_EQ(sent[1].second["request_id"], sent[0].second["request_id"]) << "the phone pairs them";
        EXPECT_EQ(sent[1].second["decision"], c.behavior);
        clock->advance(16s);
    }
}

TEST_F(RemotePermissionLiveTest, ThePhonesTextFindsItsCardThroughLineEndsAndBlanks)
{
    auto [hook, rowId] = ask();
    ASSERT_GT(rowId, 0);
    // Taken before the phone answers, since the card leaves the board once the decision is
    // delivered.
    const PermissionInfo card = model().permissionBoard().cards().rows().value(0);
    // A description of "a\nb" is sent as "  a\r\nb\r\n", and the tool name gains a line end. The
    // description is copied first because replace() changes the string it is called on.
    phoneAnswers(rowId, "approved", "allow",
                 {{"tool_name", QString(card.tool + "\n")},
                  {"description", QString("  " + QString(card.description).replace("\n", "\r\n") + "\r\n")}});
    const ScriptRun run = finishScript(*hook, 10s);
    EXPECT_EQ(run.standardOutput.toStdString(), decisionLine("allow").toStdString());
    EXPECT_TRUE(waitUntil([&] { return rowStatus(rowId) == "consumed"; }, 5s));
    EXPECT_TRUE(model().permissionBoard().cards().rows().isEmpty());
}

TEST_F(RemotePermissionLiveTest, AnAnswerThatSinglesOutNoCardIsNotRetiredWhileTheCardsWait)
{
    const QString sessionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Same session and same tool, so only the command tells the two requests apart. Each ask()
    // waits for its card, which puts "ls" at index 0 and "pwd" at index 1.
    auto [first, firstRow] = ask(sessionId, QStringLiteral("ls"));
    auto [second, secondRow] = ask(sessionId, QStringLiteral("pwd"));
    ASSERT_GT(firstRow, 0);
    ASSERT_GT(secondRow, 0);

    // The phone's text names neither card, and the session has two of that tool.
    phoneAnswers(firstRow, "approved", "allow", {{"description", "whoami"}});
    // The log line shows that the app tried the answer and turned it down. The row stands at
    // approved after the patch, so finding it pending afterwards means the app reset it.
    EXPECT_TRUE(waitUntil([&] {
        return realtimeLog().contains("remote decision delivery failed; keeping permission pending sid=" + sessionId);
    }, 10s));
    EXPECT_TRUE(waitUntil([&] { return rowStatus(firstRow) == "pending"; }, 5s)) << "the phone may answer again";
    EXPECT_EQ(model().permissionBoard().cards().rows().size(), 2);
    EXPECT_EQ(first->state(), QProcess::Running);

    // Answered with its own text, it reaches its own card alone.
    phoneAnswers(firstRow, "denied", "deny", {{"description", model().permissionBoard().cards().rows().value(0).description}});
    EXPECT_EQ(finishScript(*first, 10s).standardOutput.toStdString(), decisionLine("deny").toStdString());
    EXPECT_TRUE(waitUntil([&] { return rowStatus(firstRow) == "consumed"; }, 5s));
    EXPECT_EQ(rowStatus(secondRow), "pending");
    // With the first card gone, the second has moved up to index 0.
    press(model().permissionBoard().cards().rows().value(0), "1");
    EXPECT_EQ(finishScript(*second, 10s).standardOutput.toStdString(), decisionLine("allow").toStdString());
}

TEST_F(RemotePermissionLiveTest, TheSameRequestAskedAgainRightAfterThePhonesAnswerWaitsForItsOwn)
{
    const QString sessionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    auto [first, firstRow] = ask(sessionId);
    phoneAnswers(firstRow, "approved", "allow");
    EXPECT_EQ(finishScript(*first, 10s).standardOutput.toStdString(), decisionLine("allow").toStdString());

    // One second is well short of the 16 that other tests advance to get past the repeat windows,
    // so the same request returns while the first answer is still recent.
    clock->advance(1s);  // the agent asks again a moment later
    auto [second, secondRow] = ask(sessionId);
    // A higher id proves that the repeated request got a row of its own instead of reviving the
    // answered one.
    ASSERT_GT(secondRow, firstRow);
    processEventsFor(1500ms);  // past every retirement of the first answer
    EXPECT_EQ(rowStatus(firstRow), "consumed");
    EXPECT_EQ(rowStatus(secondRow), "pending") << "the phone still shows the new request";
    // A hook still running has not been handed the first answer.
    EXPECT_EQ(second->state(), QProcess::Running);

    phoneAnswers(secondRow, "denied", "deny");
    EXPECT_EQ(finishScript(*second, 10s).standardOutput.toStdString(), decisionLine("deny").toStdString());
    EXPECT_TRUE(waitUntil([&] { return rowStatus(secondRow) == "consumed"; }, 5s));
}

TEST_F(RemotePermissionLiveTest, TwoRequestsOfOneCommandGetTheirOwnAnswersAndADoublePressSendsOne)
{
    const QString sessionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    auto [first, firstRow] = ask(sessionId);
    press(model().permissionBoard().cards().rows().value(0), "1");
    EXPECT_EQ(finishScript(*first, 10s).standardOutput.toStdString(), decisionLine("allow").toStdString());

    clock->advance(1s);  // the agent asks again a moment later
    auto [second, secondRow] = ask(sessionId);
    // A copy, so both presses name the same card even if the first has already taken it off the
    // board.
    const PermissionInfo again = model().permissionBoard().cards().rows().value(0);
    int finished = 0;
    for (int click = 0; click < 2; ++click)
        submit(again, QStringLiteral("2"), [&] { ++finished; });
    // Both callbacks have to run, the ignored press's too, or a caller waiting for its press would
    // hang. The exact comparison of the output then shows that just one decision line was written.
    EXPECT_TRUE(waitUntil([&] { return finished == 2; }, 10s));
    EXPECT_EQ(finishScript(*second, 10s).standardOutput.toStdString(), decisionLine("deny").toStdString());
    EXPECT_TRUE(model().permissionBoard().cards().rows().isEmpty());
}

}  // namespace
