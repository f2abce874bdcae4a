/*
 * Builds Codex rollouts as JSON lines and checks what parseCodexMessages makes of them, above all
 * how prompts, answers, cancels, open requests, models and token counts survive the order in which
 * records arrive. The fixture builders return one record each as bytes, so a test spells a history
 * by adding them up, and the shared path and parse helper turn that into a file and a
 * CodexMessageState. The parser keeps earlier results per path in caches that outlive a call, so
 * they are reset before a parse except where carrying over is itself under test. The later tests
 * need no file: they hold the in-place scans against the decoded JSON, and a backward byte search
 * against known positions.
 */
#include "CodexRolloutFixtures.h"
#include "TranscriptTestSupport.h"
#include "support/TempHome.h"
#include "transcripts/Caches.h"
#include "transcripts/JsonLines.h"
#include "transcripts/codex/CodexInternal.h"
#include "transcripts/codex/CodexRecordView.h"
#include "transcripts/codex/CodexRollouts.h"

#include <gtest/gtest.h>

using namespace ConversationReader;
using namespace rollout;

namespace {

// Fixture for the tests that go through a file. The caches belong to the process rather than to
// the fixture, so they are emptied on both sides of a test: before it, so nothing left earlier can
// fill a gap, and after it, so later tests do not see its results.
class CodexMessagesTest : public TempHomeTest {
protected:
    void SetUp() override { resetCachesForTesting(); }
    void TearDown() override { resetCachesForTesting(); }

    // Every parse starts cold, so the cache never hands over a previous result unasked.
    CodexMessageState parse(const QByteArray& bytes)
    {
        // Must come before the parse, since the tests reuse one path: a rollout with no prompt of
        // its own would otherwise take the prompt, folder, model or window of the rollout parsed
        // before it, as GapsAreFilledFromThePreviousResultOfThePath shows.
        resetCachesForTesting();
        writeFile(path, bytes);
        return parseCodexMessages(path, kNow);
    }

    // The folders need not exist beforehand, as writeFile creates them. Each parse in a test
    // overwrites this same file.
    QString path = tempHome.path(QStringLiteral(".codex/sessions/2025/01/15/rollout.jsonl"));
};

/// Every case's line is read in place as `asDecoded` reads its decoded object, or left to the
/// decoder where the case expects no in-place read.
template <class Cases, class Scan, class AsDecoded>
void expectScanReadsAsDecoded(const Cases& cases, Scan scan, AsDecoded asDecoded)
{
    // A failed ASSERT leaves this helper at once, so the cases after it go unchecked and the first
    // bad line is the one reported.
    for (const auto& c : cases) {
        const auto scanned = scan(c.line);
        // Checked in both directions: a scan that reads a line it should have left to the decoder
        // fails here just as one that gives up on a line it should read.
        ASSERT_EQ(scanned.has_value(), c.scanned.has_value()) << c.line.constData();
        if (!scanned)
            continue;
        // A line the scan accepts must also be valid for the decoder; otherwise there would be
        // nothing to compare it with.
        const auto decoded = detail::parseJsonObjectLine(c.line);
        ASSERT_TRUE(decoded) << c.line.constData();
        // The decoded side is built from the kind the case expects, not from the one the scan
        // reported, so the scan cannot vouch for itself.
        EXPECT_EQ(*scanned, asDecoded(*c.scanned, *decoded)) << c.line.constData();
    }
}

TEST_F(CodexMessagesTest, FinishedTurnReportsPromptAnswerModelAndWindow)
{
    // With its markup this is 10 + 400 characters, long enough to show both that the bold marks go
    // and that the text is cut.
    const QString longAnswer = QStringLiteral("**Done**: ") + QString(400, QLatin1Char('a'));
    // The turn's end carries its own last message, which replaces the earlier "Looking at it" as
    // the answer.
    const CodexMessageState state = parse(sessionMeta("/work/app", "codex-tui") + turnContext("gpt-5")
                                          + taskStarted("t1", 272000) + userMessage("Fix the login bug")
                                          + agentMessage("Looking at it") + tokenCount("last_token_usage", 1000, 50, 800)
                                          + taskComplete("t1", longAnswer));

    CodexMessageState expected;
    expected.user = QStringLiteral("Fix the login bug");
    // The cut applies to the text without its markup: "Done: " is 6 characters, and 294 more make
    // 300.
    expected.assistant = QStringLiteral("Done: ") + QString(294, QLatin1Char('a'));
    expected.cwd = QStringLiteral("/work/app");
    expected.isDone = true;
    expected.originator = QStringLiteral("codex-tui");
    // The prompt's time is taken from its record's timestamp, kTimestamp in the fixtures, with the
    // milliseconds kept and in UTC.
    expected.lastUserMessageTime = QDateTime(QDate(2025, 1, 15), QTime(10, 30, 0, 123), Qt::UTC);
    // Reported input includes the cached part, so 1000 - 800 = 200 is left as fresh input, while
    // the 800 are kept in a field of their own.
    expected.inputTokens = 200;
    expected.outputTokens = 50;
    expected.cachedInputTokens = 800;
    expected.modelName = QStringLiteral("gpt-5");
    // Comes from the turn's start; the usage report here is built without a window and so leaves
    // it alone.
    expected.contextWindowSize = 272000;
    // Comparing whole states also holds the fields not set above, such as the cancel flag and the
    // pending requests, to their defaults.
    EXPECT_EQ(state, expected);
}

TEST_F(CodexMessagesTest, TurnInProgressIsNotDone)
{
    // The call does not ask for escalation, so it never becomes a pending request, and its plain
    // "ok" output neither ends nor cancels the turn.
    const CodexMessageState state =
        parse(taskStarted("t1") + userMessage("Refactor") + agentMessage("Reading the files") +
              functionCall("c1", "ls", false) + functionCallOutput("c1"));
    EXPECT_FALSE(state.isDone);
    EXPECT_FALSE(state.wasCancelled);
    EXPECT_EQ(state.user, QStringLiteral("Refactor"));
    EXPECT_EQ(state.assistant, QStringLiteral("Reading the files"));
    EXPECT_TRUE(state.pendingPermissions.isEmpty());
}

TEST_F(CodexMessagesTest, OnlyTheCurrentTurnOrAnUnnamedOneCanEnd)
{
    // After this t2 is the current turn, so an end that names t1 comes too late and must change
    // nothing. An end without a turn id is taken to mean the current turn.
    const QByteArray started = taskStarted("t1") + userMessage("one") + taskStarted("t2") + userMessage("two");
    EXPECT_FALSE(parse(started + taskComplete("t1")).isDone);
    EXPECT_TRUE(parse(started + taskComplete(std::nullopt)).isDone);
    EXPECT_TRUE(parse(started + taskComplete("t2")).isDone);
    EXPECT_FALSE(parse(started + turnAborted("t1")).wasCancelled);
}

TEST_F(CodexMessagesTest, AbortedTurnStaysCancelledUntilTheNextTurnStarts)
{
    // The two flags move separately from here on. The abort sets both, a new prompt clears isDone
    // alone, and the next turn's start clears wasCancelled. A reader of the state can therefore
    // see a cancelled turn that is no longer done.
    const QByteArray aborted = taskStarted("t1") + userMessage("Run the tests") + turnAborted("t1");
    CodexMessageState state = parse(aborted);
    EXPECT_TRUE(state.isDone);
    EXPECT_TRUE(state.wasCancelled);

    state = parse(aborted + userMessage("Try again"));
    EXPECT_FALSE(state.isDone);
    EXPECT_TRUE(state.wasCancelled);
    EXPECT_EQ(state.user, QStringLiteral("Try again"));

    state = parse(aborted + userMessage("Try again") + taskStarted("t2"));
    EXPECT_FALSE(state.wasCancelled);
}

TEST_F(CodexMessagesTest, CancelledToolOutputEndsTheTurnAndDropsRequests)
{
    // The output names c9, which matches neither open call, so matching by id would leave c1 and
    // c2 pending. It is the cancel text that drops them both and ends the turn.
    const CodexMessageState state =
        parse(taskStarted("t1") + functionCall("c1", "rm -rf build", true) + functionCall("c2", "make", true)
              + functionCallOutput("c9", QStringLiteral("\u2717 You canceled the request.\nConversation interrupted")));
    EXPECT_TRUE(state.isDone);
    EXPECT_TRUE(state.wasCancelled);
    EXPECT_TRUE(state.pendingPermissions.isEmpty());
    // The single pendingPermission follows the list, so it has to go when the list empties.
    EXPECT_FALSE(state.pendingPermission);
}

TEST_F(CodexMessagesTest, EscalationRequestsArePendingUntilAnswered)
{
    // Five calls give three entries: c3 asks for no escalation, and the second c1 updates the
    // first instead of adding to the list.
    const QByteArray requested =
        taskStarted("t1") + userMessage("Deploy")
        + functionCall("c1", "curl x", true, QStringLiteral("Needs network"))
        + functionCall("c2", "make", true, std::nullopt, /*asObject=*/true)
        + functionCall("c3", "ls", false)
        // The same call asked again keeps its place and takes the later command.
        + functionCall("c1", "curl y", true) + functionCall(std::nullopt, "sudo make install", true);

    CodexMessageState state = parse(requested);
    // The repeated c1 came without a justification, so "Needs network" from the first asking is
    // gone along with the old command. A call without an id is filed under the fixed id
    // "__legacy__".
    const QList<CodexPermissionPending> expected{
        {QStringLiteral("c1"), QStringLiteral("curl y"), std::nullopt},
        {QStringLiteral("c2"), QStringLiteral("make"), std::nullopt},
        {QStringLiteral("__legacy__"), QStringLiteral("sudo make install"), std::nullopt},
    };
    EXPECT_EQ(state.pendingPermissions, expected);
    // The single field holds the last entry of the list, which here is the request without an id.
    EXPECT_EQ(state.pendingPermission, expected.last());
    EXPECT_FALSE(state.isDone);

    // Answers: a command end of another turn still settles its call; an output settles its own.
    state = parse(requested + execCommandEnd("c1", "other-turn") + functionCallOutput("c2"));
    // With c1 and c2 settled, the entry without an id remains, because neither answer names it.
    EXPECT_EQ(state.pendingPermissions, expected.mid(2));

    // An answer without a call id settles every request.
    EXPECT_TRUE(parse(requested + functionCallOutput(std::nullopt)).pendingPermissions.isEmpty());
    EXPECT_TRUE(parse(requested + functionCallOutput(QString())).pendingPermissions.isEmpty());

    // The turn's end clears what is left.
    EXPECT_TRUE(parse(requested + taskComplete("t1")).pendingPermissions.isEmpty());
}

// Tool calls and outputs are read without decoding the whole record; these are the cases where
// the bytes alone could mislead that reading.
TEST_F(CodexMessagesTest, ToolRecordsAnswerAsTheirDecodedForm)
{
    // Puts JSON escapes into a finished line. They cannot go in through the builders, since the
    // encoder would double the backslash and the decoded text would then differ. The line is taken
    // by value, so the shared records stay as they are.
    const auto escaped = [](QByteArray line, const QByteArray& text, const QByteArray& spelled) {
        return line.replace(text, spelled);
    };
    const QByteArray request = functionCall("c1", "curl x", true);
    const QByteArray customToolCall = item({{"type", "custom_tool_call"}, {"name", "apply_patch"}, {"call_id", "c4"}});
    // The lines follow a fixed opening of turn start, prompt and usage report. What is expected is
    // the ids still pending, in order, and one flag that stands for both cancelled and done.
    struct Case {
        const char* name;
        QByteArray lines;
        QStringList pending;
        bool cancelled;
    };
    // A cancel counts when the output's first text that is not blank is the cancel notice,
    // whatever its case or escapes: 32 blank characters before it do no harm, but "Aborted." on a
    // line before it does. The escaped spellings check that bytes which do not match literally
    // still end up read as their decoded text. The words "require_escalated" used as a call id
    // must not pass for a request, because they stand outside the arguments.
    const Case cases[] = {
        {"the call answered", request + functionCallOutput("c1"), {}, false},
        {"another call answered", request + functionCallOutput("c2"), {"c1"}, false},
        {"an answer without a call id", request + functionCallOutput(std::nullopt), {}, false},
        {"an output alone", functionCallOutput("c1"), {}, false},
        {"a custom tool call", customToolCall, {}, false},
        {"a call without arguments", item({{"type", "function_call"}, {"name", "shell"}, {"call_id", "c5"}}), {}, false},
        {"a cancel mentioned later in an output", request + functionCallOutput("c2", "Build: 3 jobs canceled"), {"c1"}, false},
        {"a cancel after blank lines, in capitals",
         request + functionCallOutput("c2", QString(QStringLiteral("\n\t \r").repeated(8) + "YOU CANCELED THE REQUEST.\nCONVERSATION INTERRUPTED")),
         {},
         true},
        {"a cancel whose first letter is an escape",
         request + escaped(functionCallOutput("c2", "You canceled the request.\nConversation interrupted"), "You", "\\u0059ou"),
         {},
         true},
        {"a cancel after a line of its own",
         request + functionCallOutput("c2", "Aborted.\nYou canceled the request.\nConversation interrupted"),
         {"c1"},
         false},
        {"a cancel spelled with escapes",
         request + escaped(functionCallOutput("c2", QStringLiteral("\u2717 You canceled the request.\nConversation interrupted")),
                           "You canceled", "\\u0059ou \\u0063anceled"),
         {},
         true},
        {"a request spelled with escapes", escaped(functionCall("c3", "make", true), "require_", "\\u0072equire_"), {"c3"}, false},
        {"the request's words outside its arguments", functionCall("require_escalated", "make", false), {}, false},
        {"a request with its arguments as an object",
         escaped(functionCall("c3", "make", true, std::nullopt, true), "require_", "\\u0072equire_"),
         {"c3"},
         false},
    };
    for (const Case& c : cases) {
        // The usage reported before the turn shows any activity waits for the first tool record.
        const CodexMessageState state
            = parse(taskStarted("t1") + userMessage("Deploy") + tokenCount("last_token_usage", 1000, 50, 800) + c.lines);
        QStringList pending;
        // Comparing the ids alone is enough here and keeps the table short; commands and
        // justifications are checked in the escalation test above.
        for (const CodexPermissionPending& request : state.pendingPermissions)
            pending << request.callId;
        EXPECT_EQ(pending, c.pending) << c.name;
        EXPECT_EQ(state.wasCancelled, c.cancelled) << c.name;
        // None of the cases holds a task_complete, so a cancel is the one thing here that can end
        // the turn.
        EXPECT_EQ(state.isDone, c.cancelled) << c.name;
        // 1000 - 800 = 200 shows that the waiting report was committed, and so that the record in
        // the case was recognised as activity even where it leaves nothing pending.
        EXPECT_EQ(state.inputTokens, 200) << c.name;
    }
}

TEST_F(CodexMessagesTest, TurnContextsNameTheModelAsTheirDecodedForm)
{
    // Replaces bytes in the finished line, so that an escape reaches the file with a single
    // backslash.
    const auto spelled = [](QByteArray line, const QByteArray& text, const QByteArray& escaped) {
        return line.replace(text, escaped);
    };
    // A "model" key one level deeper than the one that counts. A search for the key's bytes alone
    // would find it and report "nested".
    const QJsonObject nestedModel{{"settings", QJsonObject{{"model", "nested"}}}};
    struct Case {
        const char* name;
        QByteArray contexts;
        std::optional<QString> model;
    };
    const Case cases[] = {
        {"one context", turnContext("gpt-5"), "gpt-5"},
        {"a later context names another", turnContext("gpt-5") + turnContext("o3"), "o3"},
        {"an empty name leaves the earlier one", turnContext("gpt-5") + turnContext(""), "gpt-5"},
        {"a name that is no text", turnContext("gpt-5") + record(QStringLiteral("turn_context"), {{"model", 5}}), "gpt-5"},
        {"only a setting's model",
         turnContext("gpt-5") + record(QStringLiteral("turn_context"), {{"collaboration_mode", nestedModel}}), "gpt-5"},
        {"a name spelled with escapes", spelled(turnContext("gpt-5"), "gpt-5", "gpt\\u002d5"), "gpt-5"},
        {"a key spelled with escapes", turnContext("gpt-5") + spelled(turnContext("o3"), "\"model\"", "\"mod\\u0065l\""),
         "o3"},
        {"no context", {}, std::nullopt},
    };
    // The contexts stand before the turn's start, so the model must also outlast the start of a
    // turn.
    for (const Case& c : cases)
        EXPECT_EQ(parse(c.contexts + taskStarted("t1") + userMessage("Deploy")).modelName, c.model) << c.name;
}

TEST_F(CodexMessagesTest, ManyOpenEscalationsCostWorkInProportionToTheRollout)
{
    // Thousands of requests, every other one answered: each request and answer is one hashed
    // step, not a search of all open requests.
    const auto rollout = [](int count) {
        // All requests come before the first answer, which makes the set of open requests as large
        // as it can get before anything is taken out.
        QByteArray bytes = taskStarted("t1") + userMessage("Deploy");
        for (int i = 0; i < count; ++i)
            bytes += functionCall(QStringLiteral("c%1").arg(i), QStringLiteral("make %1").arg(i), true);
        // Answers the even ids. The odd ones stay open, from c1 to the last, since both counts are
        // even.
        for (int i = 0; i < count; i += 2)
            bytes += functionCallOutput(QStringLiteral("c%1").arg(i));
        return bytes;
    };
    // Two sizes show that the bound grows with the rollout. For 8000 requests there are 4000
    // answers, 12000 records against a limit of 32000 steps, whereas looking through the open
    // requests for each new one would take about 32 million.
    for (const int count : {1000, 8000}) {
        // Done by hand because the parse helper has no way to pass the work counter along.
        resetCachesForTesting();
        writeFile(path, rollout(count));
        CodexPendingWork work;
        const CodexMessageState state = parseCodexMessages(path, kNow, &work);
        // Has to be an ASSERT: the lines below take the first entry and dereference
        // pendingPermission, which needs a list that is not empty.
        ASSERT_EQ(state.pendingPermissions.size(), count / 2);
        EXPECT_EQ(state.pendingPermissions.first().callId, QStringLiteral("c1"));
        EXPECT_EQ(state.pendingPermission->callId, QStringLiteral("c%1").arg(count - 1));
        // Steps are counted rather than time measured, so the result does not depend on the speed
        // of the machine.
        EXPECT_LE(work.steps, 4 * count) << count;
    }
}

TEST_F(CodexMessagesTest, EscalationWithUnreadableArgumentsIsNotRecorded)
{
    // A call's arguments are either a JSON-encoded string or an object. This string does not parse
    // as JSON, and the number put in its place below is neither form.
    QJsonObject payload{{"type", "function_call"}, {"call_id", "c1"}, {"arguments", "not json"}};
    EXPECT_TRUE(parse(item(payload)).pendingPermissions.isEmpty());
    payload.insert("arguments", 42);
    EXPECT_TRUE(parse(item(payload)).pendingPermissions.isEmpty());
}

// One usage history as a complete rollout, with the three counts it should end in. The input is
// what remains after the cached part is taken off.
struct TokenCase {
    const char* name;
    QByteArray records;
    qint64 input;
    qint64 output;
    qint64 cached;
};

TEST_F(CodexMessagesTest, TokenAccounting)
{
    // A turn that has already shown activity, so the reports that follow it count at once instead
    // of waiting.
    const QByteArray active = taskStarted("t1") + agentMessage("working");
    // Within a turn the output of per-call reports is summed, 10 + 15 = 25, while the input ends
    // at 20 rather than 30. A report that comes before any activity is held back, then committed
    // by the first activity or by the turn's end. Once committed it is not a base for the sum:
    // after a waiting 10, a report of 15 gives 15, not 25. The fresh input stops at zero, so 100
    // with 300 cached gives 0 and keeps the 300.
    const TokenCase cases[] = {
        {"per-call reports add up", active + tokenCount("last_token_usage", 10, 10) + tokenCount("last_token_usage", 20, 15),
         20, 25, 0},
        {"running totals take the largest", active + tokenCount("total_token_usage", 10, 10)
                                                + tokenCount("total_token_usage", 20, 15), 20, 15, 0},
        {"cached input is not counted twice", active + tokenCount("last_token_usage", 1000, 5, 800), 200, 5, 800},
        {"input never negative", active + tokenCount("last_token_usage", 100, 5, 300), 0, 5, 300},
        {"a report before any activity waits", taskStarted("t1") + tokenCount("last_token_usage", 10, 10), 0, 0, 0},
        {"the waiting report counts once activity comes",
         taskStarted("t1") + tokenCount("last_token_usage", 10, 10) + agentMessage("hi"), 10, 10, 0},
        {"a committed report does not count as summed",
         taskStarted("t1") + tokenCount("last_token_usage", 10, 10) + agentMessage("hi")
             + tokenCount("last_token_usage", 10, 15), 10, 15, 0},
        {"the turn's end commits the waiting report",
         taskStarted("t1") + tokenCount("last_token_usage", 30, 7, 10) + taskComplete("t1"), 20, 7, 10},
        {"without a turn a report replaces the counts",
         tokenCount("last_token_usage", 10, 10) + tokenCount("last_token_usage", 20, 3), 20, 3, 0},
        {"a new turn starts from zero", active + tokenCount("last_token_usage", 10, 10) + taskStarted("t2"), 0, 0, 0},
    };
    for (const TokenCase& c : cases) {
        const CodexMessageState state = parse(c.records);
        EXPECT_EQ(state.inputTokens, c.input) << c.name;
        EXPECT_EQ(state.outputTokens, c.output) << c.name;
        EXPECT_EQ(state.cachedInputTokens, c.cached) << c.name;
    }
}

TEST_F(CodexMessagesTest, ContextWindowComesFromTurnStartsAndUsageReports)
{
    // The fixture leaves the window out of a record when it is 0, so the records below that give
    // no number truly carry no such key.
    EXPECT_EQ(parse(taskStarted("t1", 128000)).contextWindowSize, 128000);
    // The report comes later than the turn's start and its window replaces the 128000.
    EXPECT_EQ(parse(taskStarted("t1", 128000) + tokenCount("last_token_usage", 1, 1, 0, 258400)).contextWindowSize,
              258400);
    // A report without its "info" object changes nothing.
    EXPECT_EQ(parse(taskStarted("t1", 128000) + event({{"type", "token_count"}, {"info", QJsonValue()}}))
                  .contextWindowSize,
              128000);
    // Zero stands for a window nobody has named.
    EXPECT_EQ(parse(userMessage("hi")).contextWindowSize, 0);
}

TEST_F(CodexMessagesTest, FinalAnswersWinOverProgressNotes)
{
    // A message item counts as final whatever its phase; an agent message only when it says so.
    EXPECT_EQ(parse(taskStarted("t1") + assistantItem("Answer") + agentMessage("note")).assistant,
              QStringLiteral("Answer"));
    // The phase "commentary" does not demote a message item: the later agent message still fails
    // to replace it.
    EXPECT_EQ(parse(taskStarted("t1") + assistantItem("Answer", QStringLiteral("commentary")) + agentMessage("note"))
                  .assistant,
              QStringLiteral("Answer"));
    // Among agent messages that do not claim to be final, the latest one is shown.
    EXPECT_EQ(parse(taskStarted("t1") + agentMessage("first") + agentMessage("second")).assistant,
              QStringLiteral("second"));
    // Once a message has said it is final, a later plain note no longer replaces it.
    EXPECT_EQ(parse(taskStarted("t1") + agentMessage("final", QStringLiteral("final_answer")) + agentMessage("late"))
                  .assistant,
              QStringLiteral("final"));
    // A new prompt clears the answer of the turn before.
    EXPECT_EQ(parse(taskStarted("t1") + assistantItem("Answer") + userMessage("next")).assistant, std::nullopt);
}

TEST_F(CodexMessagesTest, CompactionLeavesTheTurnAsItWas)
{
    // The compacted record carries the old history; nothing in it may come back as current.
    const QJsonArray history{
        QJsonObject{{"type", "message"}, {"role", "user"},
                    {"content", QJsonArray{QJsonObject{{"type", "input_text"}, {"text", "old prompt"}}}}},
        QJsonObject{{"type", "message"}, {"role", "assistant"},
                    {"content", QJsonArray{QJsonObject{{"type", "output_text"}, {"text", "old answer"}}}}},
    };
    // The turn goes on under the same id after the compaction. If the compacted record had reset
    // it, the prompt would be lost or replaced by "old prompt" from the history.
    const CodexMessageState state =
        parse(taskStarted("t1", 200000) + userMessage("Keep going") + agentMessage("Step one done")
              + record(QStringLiteral("compacted"), {{"message", "summary"}, {"replacement_history", history}})
              + event({{"type", "context_compacted"}}) + agentMessage("Step two done") + taskComplete("t1"));
    EXPECT_EQ(state.user, QStringLiteral("Keep going"));
    // The turn's end has no last message here, so the latest agent message stays as the answer.
    EXPECT_EQ(state.assistant, QStringLiteral("Step two done"));
    EXPECT_TRUE(state.isDone);
    EXPECT_EQ(state.contextWindowSize, 200000);
}

TEST_F(CodexMessagesTest, BoundaryForgetsTheTurnButKeepsUsageModelAndWindow)
{
    // An event that cuts the history in two: what the parser knew of the turn before it no longer
    // applies to what follows.
    const QByteArray boundary = event({{"type", "vestibrook_scan_window_boundary"}});
    // Sets one of everything the boundary must either forget or keep: model, window, prompt,
    // answer, an open request and usage.
    const QByteArray head = turnContext("gpt-5") + taskStarted("t1", 128000) + userMessage("old prompt")
                            + agentMessage("old answer") + functionCall("c1", "make", true)
                            + tokenCount("last_token_usage", 100, 40);

    CodexMessageState state = parse(head + boundary);
    EXPECT_EQ(state.user, std::nullopt);
    EXPECT_EQ(state.assistant, std::nullopt);
    EXPECT_EQ(state.lastUserMessageTime, std::nullopt);
    EXPECT_TRUE(state.pendingPermissions.isEmpty());
    EXPECT_EQ(state.modelName, QStringLiteral("gpt-5"));
    EXPECT_EQ(state.contextWindowSize, 128000);
    // The 40 come from a report that had already counted, as the agent message before it was
    // activity.
    EXPECT_EQ(state.outputTokens, 40);

    // No turn is known after it: reports replace the counts, and any end ends the turn.
    state = parse(head + boundary + tokenCount("last_token_usage", 10, 3) + taskComplete("t9"));
    // The 3 replaces the 40 instead of making 43, since summing needs a known turn.
    EXPECT_EQ(state.outputTokens, 3);
    // While t1 was current, an end naming t9 would have been ignored. With no current turn there
    // is nothing for the id to disagree with.
    EXPECT_TRUE(state.isDone);
}

TEST_F(CodexMessagesTest, GapsAreFilledFromThePreviousResultOfThePath)
{
    // Written directly, not through the parse helper, whose cache reset would throw away the very
    // result this test wants to see used again.
    writeFile(path, sessionMeta("/work/app", "codex-tui") + turnContext("gpt-5") + taskStarted("t1", 128000)
                        + userMessage("Fix it") + agentMessage("fixed") + tokenCount("last_token_usage", 10, 10));
    // This first parse is what leaves a result behind for the path, so it has to run before the
    // file is overwritten.
    ASSERT_EQ(parseCodexMessages(path, kNow).user, QStringLiteral("Fix it"));

    // The file now holds no prompt, no head, no model and no window of its own.
    writeFile(path, taskStarted("t2") + taskComplete("t2"));
    // No reset in between; the clock passed in has merely moved on ten seconds.
    const CodexMessageState state = parseCodexMessages(path, kNow.addSecs(10));
    EXPECT_EQ(state.user, QStringLiteral("Fix it"));
    EXPECT_EQ(state.cwd, QStringLiteral("/work/app"));
    EXPECT_TRUE(state.lastUserMessageTime);
    EXPECT_EQ(state.modelName, QStringLiteral("gpt-5"));
    EXPECT_EQ(state.contextWindowSize, 128000);
    // Never taken over: the answer, the originator and the counts.
    EXPECT_EQ(state.assistant, std::nullopt);
    // The first rollout did have an originator, an answer and 10 output tokens, so empty values
    // here mean that they were held back, not that there was nothing to take.
    EXPECT_EQ(state.originator, std::nullopt);
    EXPECT_EQ(state.outputTokens, 0);
}

TEST_F(CodexMessagesTest, UnreadableFileIsDoneWithNothingElse)
{
    // A rollout that cannot be read counts as finished, so nobody waits on it. Every other field
    // must keep its default.
    CodexMessageState expected;
    expected.isDone = true;
    EXPECT_EQ(parseCodexMessages(tempHome.path(QStringLiteral("missing.jsonl")), kNow), expected);
    // A folder opens but does not read as a rollout either.
    EXPECT_EQ(parseCodexMessages(tempHome.home(), kNow), expected);
}

TEST_F(CodexMessagesTest, BadLinesArePassedOver)
{
    // Four kinds of bad line: text that is no JSON, an array where an object belongs, a payload
    // that is a string, and a last record cut off without its line feed, as when a reader catches
    // a write half way. The good records between them must still count.
    const CodexMessageState state = parse(QByteArray("not json\n[1,2]\n{\"type\":\"event_msg\",\"payload\":\"task_started\"}\n")
                                          + taskStarted("t1") + userMessage("hello") + "{\"type\":\"event_msg\",");
    EXPECT_EQ(state.user, QStringLiteral("hello"));
    EXPECT_FALSE(state.isDone);
}

// Records are read by their plainly written types; one written otherwise is read only where the
// byte markers find it, as ever.
TEST_F(CodexMessagesTest, RecordsWrittenOtherwiseAreReadWhereTheMarkersFindThem)
{
    // The opening prompt is the fallback answer of the table: a case whose record is not read
    // leaves "first" in place.
    const QByteArray head = sessionMeta("/work/app", "codex-tui") + taskStarted("t1") + userMessage("first");
    const struct {
        QByteArray line;
        std::optional<QString> user;
    } cases[]{
        {R"({"timestamp": "2025-01-15T10:30:01.000Z", "type": "event_msg", "payload": {"type": "user_message", "message": "spaced"}})",
         QStringLiteral("spaced")},
        {R"({"payload":{"message":"payload first","type":"user_message"},"type":"event_msg"})", QStringLiteral("payload first")},
        {R"({"type":"event\u005fmsg","payload":{"type":"user_message","message":"escaped type"}})", QStringLiteral("first")},
        {R"({"type" :"event_msg","payload":{"type":"user_message","message":"blank before the colon"}})",
         QStringLiteral("first")},
        {R"({"type":"event_msg","type":"x","payload":{"type":"user_message","message":"type twice"}})",
         QStringLiteral("first")},
        {R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"item"}]}})",
         QStringLiteral("item")},
        {R"({"type":"response_item","payload":{"type":"message","role":"developer","content":[{"type":"input_text","text":"no"}]}})",
         QStringLiteral("first")},
    };
    // The cases lack the line feed that ends a record, so it is added here.
    for (const auto& c : cases)
        EXPECT_EQ(parse(head + c.line + '\n').user, c.user) << c.line.constData();
}

}  // namespace

// The in-place read of a turn's start, end and token report reads a record exactly as its
// decoded JSON does, or leaves the record to the decoder wherever the two could differ.
TEST(CodexTurnEventScanTest, ReadsAsTheDecodedRecordOrLeavesTheLine)
{
    using Kind = detail::TurnEvent::Kind;
    // Values of the wrong type, such as a numeric turn_id or usage given as an array, do not stop
    // the scan; it must read them as the decoder does. A repeated turn_id, an escaped type or key,
    // bad UTF-8, a raw control character and a cut line are left alone. The last kinds but one are
    // ordinary literals because they need the actual byte, which a raw string would not give.
    const struct {
        QByteArray line;
        std::optional<Kind> scanned;
    } cases[]{
        {R"({"timestamp":"t","type":"event_msg","payload":{"type":"task_started","turn_id":"t\u00e9","model_context_window":258400.0}})",
         Kind::started},
        {R"({"type":"event_msg","payload":{"type":"task_started","turn_id":7,"model_context_window":1.5}})", Kind::started},
        {R"({"type":"event_msg","payload":{"type":"task_complete","turn_id":"t1","last_agent_message":"Done \"ok\" \ud83d\ude00"}})",
         Kind::complete},
        {R"({"type":"event_msg","payload":{"type":"task_complete","last_agent_message":""}})", Kind::complete},
        {R"({"type":"event_msg","payload":{"type":"turn_aborted","turn_id":"t2","reason":"interrupted"}})", Kind::aborted},
        // Last usage before the total, a total alone, counts that are fractions, negative or huge.
        {R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":9},"last_token_usage":{"input_tokens":41200,"cached_input_tokens":40000,"output_tokens":2.5},"model_context_window":258400}}})",
         Kind::tokenCount},
        {R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":-4,"output_tokens":1e30}}}})",
         Kind::tokenCount},
        {R"({"type":"event_msg","payload":{"type":"token_count","info":null}})", Kind::tokenCount},
        {R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":[1]}}})", Kind::tokenCount},
        // Left to the decoder, or no turn event at all.
        {R"({"type":"event_msg","payload":{"type":"task_started","turn_id":"a","turn_id":"b"}})", std::nullopt},
        {R"({"type":"event_msg","payload":{"type":"task_st\u0061rted"}})", std::nullopt},
        {R"({"type":"event_msg","payload":{"ty\u0070e":"task_started"}})", std::nullopt},
        {R"({"type":"event_msg","payload":{"type":"agent_message","message":"x"}})", std::nullopt},
        {R"({"type":"response_item","payload":{"type":"task_started"}})", std::nullopt},
        {"{\"type\":\"event_msg\",\"payload\":{\"type\":\"task_complete\",\"last_agent_message\":\"a\xff\"}}", std::nullopt},
        {"{\"type\":\"event_msg\",\"payload\":{\"type\":\"task_complete\",\"last_agent_message\":\"a\tb\"}}", std::nullopt},
        {R"({"type":"event_msg","payload":{"type":"task_complete","last_agent_message":"cut)", std::nullopt},
    };
    // The fields of a turn event lie inside the payload, so that is all the decoded side is given.
    expectScanReadsAsDecoded(cases, detail::scanCodexTurnEvent, [](auto kind, const QJsonObject& decoded) {
        return detail::codexTurnEventOf(kind, decoded.value(QLatin1String("payload")).toObject());
    });
}

// The in-place read of a prompt or an answer reads a record exactly as its decoded JSON does, or
// leaves the record to the decoder wherever the two could differ.
TEST(CodexMessageEventScanTest, ReadsAsTheDecodedRecordOrLeavesTheLine)
{
    using Kind = detail::MessageEvent::Kind;
    // 304 bytes, more than the 300 characters an answer is cut to in the first test, so that any
    // shortening done by the scan has to match the one done on the decoded text.
    const QByteArray longPrompt = QByteArray("Fix ") + QByteArray(300, 'x');
    // Empty or null attachments do not keep a prompt from being read in place, but an image or a
    // text element does. A message that is no text is treated by kind: a prompt with an array is
    // left to the decoder, while an answer with the number 7 is read. Repeated keys are left too,
    // the timestamp included.
    const struct {
        QByteArray line;
        std::optional<Kind> scanned;
    } cases[]{
        {R"({"timestamp":"2025-01-15T10:30:00.123Z","type":"event_msg","payload":{"type":"user_message","message":"Fix the \"login\" bug\nnow","images":[],"local_images":null,"text_elements":[]}})",
         Kind::prompt},
        {R"({"type":"event_msg","timestamp":5,"payload":{"message":"caf\u00e9 \ud83d\ude00 gr\u00fc\u00dfe","type":"user_message"}})",
         Kind::prompt},
        {"{\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":\"" + longPrompt + "\"}}", Kind::prompt},
        // Shown as no prompt at all: a shell command, injected instructions, blanks.
        {R"({"type":"event_msg","payload":{"type":"user_message","message":"  <user_shell_command>ls</user_shell_command>"}})",
         Kind::prompt},
        {R"({"type":"event_msg","payload":{"type":"user_message","message":"# AGENTS.md instructions for /work"}})",
         Kind::prompt},
        {R"({"type":"event_msg","payload":{"type":"user_message","message":" \n\t "}})", Kind::prompt},
        {R"({"type":"event_msg","payload":{"type":"agent_message","message":"Done.","phase":"final_answer"}})", Kind::answer},
        {R"({"type":"event_msg","payload":{"type":"agent_message","message":"Looking","phase":"final\u005fanswer"}})",
         Kind::answer},
        {R"({"type":"event_msg","payload":{"type":"agent_message","message":7,"phase":["final_answer"]}})", Kind::answer},
        {R"({"type":"event_msg","payload":{"type":"agent_message"}})", Kind::answer},
        {R"({"type":"event_msg","payload":{"type":"agent_message","message":"lenient \q escape"}})", Kind::answer},
        // Left to the decoder, or no prompt or answer at all.
        {R"({"type":"event_msg","payload":{"type":"user_message","message":"","text_elements":[{"type":"text","text":"hi"}]}})",
         std::nullopt},
        {R"({"type":"event_msg","payload":{"type":"user_message","message":"see","images":["a.png"]}})", std::nullopt},
        {R"({"type":"event_msg","payload":{"type":"user_message","message":["hi"]}})", std::nullopt},
        {R"({"type":"event_msg","payload":{"type":"user_message","message":"a","message":"b"}})", std::nullopt},
        {R"({"timestamp":"a","timestamp":"b","type":"event_msg","payload":{"type":"user_message","message":"a"}})",
         std::nullopt},
        {R"({"type":"event_msg","payload":{"type":"agent_message","message":"a","ph\u0061se":"final_answer"}})", std::nullopt},
        {R"({"type":"event_msg","payload":{"type":"user\u005fmessage","message":"a"}})", std::nullopt},
        {R"({"type":"response_item","payload":{"type":"user_message","message":"a"}})", std::nullopt},
        {"{\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":\"a\xff\"}}", std::nullopt},
        {"{\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_message\",\"message\":\"a\tb\"}}", std::nullopt},
        {R"({"type":"event_msg","payload":{"type":"user_message","message":"cut)", std::nullopt},
    };
    // Takes the whole record as well as its payload, because the timestamp stands beside the
    // payload and not in it.
    expectScanReadsAsDecoded(cases, detail::scanCodexMessageEvent, [](auto kind, const QJsonObject& decoded) {
        return detail::codexMessageEventOf(kind, decoded, decoded.value(QLatin1String("payload")).toObject());
    });
}

TEST(CodexByteSearchTest, LastOccurrenceFoundFromItsAnchorByte)
{
    const struct {
        QByteArrayView text;
        QByteArrayView needle;
        // Offset within the needle of the byte the search looks for. A hit at position p makes p -
        // anchor the candidate start: in "a task and a task" the last "k" is at 16, so the match
        // starts at 16 - 3 = 13.
        qsizetype anchor;
        // Start of the last match, or -1. In "askk task" the search must end at 5 and not be
        // misled by the earlier "k" bytes. Matches may overlap, so "kk" in "kkkkk" is found at 3.
        // An empty needle, or an anchor of 4 in the four bytes of "task", finds nothing.
        qsizetype found;
    } cases[]{
        {"a task and a task", "task", 3, 13},   {"task", "task", 0, 0},       {"task", "task", 3, 0},
        {"xtas", "task", 3, -1},                {"askk task", "task", 3, 5},  {"ta", "task", 1, -1},
        {"kkkkk", "kk", 1, 3},                  {"", "k", 0, -1},             {"no match here", "task", 3, -1},
        {"task", "", 0, -1},                    {"task", "task", 4, -1},
    };
    // The views are printed as C strings, which works because each one covers a string literal
    // with its terminating zero; a view into the middle of a buffer would print too much.
    for (const auto& c : cases)
        EXPECT_EQ(detail::lastIndexOfBytes(c.text, c.needle, c.anchor), c.found) << c.text.data() << " / " << c.needle.data();
}
