/*
 * Checks how the bytes of a rollout become conversation turns, and how a tool call is cut down to
 * a label, an input and a result block. Small helpers put rollout lines together, build() makes
 * turns of them, and the tests compare the blocks in order, along with tools, tokens, IDs and
 * whether a turn is still active. The bytes are passed in whole, so the tests need no home folder
 * or clock; recorded rollouts are read from disk at the end as a check against real input.
 */
#include "CodexRolloutFixtures.h"
#include "transcripts/ConversationTurn.h"
#include "transcripts/codex/CodexTurns.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace ConversationReader;
using namespace rollout;

namespace {

// QJsonObject keeps its keys sorted, so two objects with the same content give the same text
// however they were filled in, and a mismatch prints as readable JSON.
QString compactJson(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QStringList blockTexts(const ConversationTurnData& turn)
{
    QStringList out;
    for (const QJsonObject& block : turn.blocks)
        out << compactJson(block);
    return out;
}

// `source` names the kind of record the text came from, `agent_message` or `task_complete`. Text
// from an assistant item and the interrupt notice carry no source, so those tests write the block
// out.
QJsonObject textBlock(const QString& text, const QString& source)
{
    return {{"type", "text"}, {"text", text}, {"source", source}};
}

// A rollout holds the arguments as JSON text inside a string, not as a nested object, so they are
// serialised here before the line itself is.
QByteArray call(const QString& name, const QJsonObject& arguments, const QString& callId)
{
    return item({{"type", "function_call"},
                 {"name", name},
                 {"call_id", callId},
                 {"arguments", QString::fromUtf8(QJsonDocument(arguments).toJson(QJsonDocument::Compact))}});
}

QByteArray customCall(const QString& name, const QString& input, const QString& callId)
{
    return item({{"type", "custom_tool_call"}, {"name", name}, {"call_id", callId}, {"input", input}});
}

// Thirty is more turns than the tests here produce, so the limit shows just where a test passes
// its own.
CodexTurnsResult build(const QByteArray& lines, int maxTurns = 30)
{
    return buildCodexTurns(lines, maxTurns);
}

// ── Tool summaries ─────────────────────────────────────────────────────────────────────────

struct SummaryCase {
    const char* name;
    QJsonObject arguments;
    QString label;
    std::optional<QJsonObject> input;
};

class ToolSummaryTest : public ::testing::TestWithParam<SummaryCase> {};

// The tool name is fixed, so what varies the label is the argument keys. They are tried in an
// order, and the first usable one decides.
TEST_P(ToolSummaryTest, GivesLabelAndInput)
{
    const SummaryCase& c = GetParam();
    const CodexToolInputSummary summary = summarizeCodexToolInput(QStringLiteral("Bash"), c.arguments);
    EXPECT_EQ(summary.label, c.label);
    EXPECT_EQ(summary.input, c.input);
}

const QString kLong = QString(350, QLatin1Char('a'));

// `cmd` wins over `path`, but a blank `cmd` or `chars` is passed over. A long command is cut at
// 300 characters in label and input alike, and typed `chars` keep their spaces and newline. A
// patch takes its path from the first header that names one. With `file_path`, an empty
// `old_string` is kept, while a `content` that is not a string is dropped. Unknown keys are shown
// as raw JSON, and no arguments leave the bare name without a colon.
INSTANTIATE_TEST_SUITE_P(
    Rules, ToolSummaryTest,
    ::testing::Values(
        SummaryCase{"cmd", {{"cmd", "ls -la"}, {"path", "/x"}}, "Bash:ls -la", QJsonObject{{"command", "ls -la"}}},
        SummaryCase{"cmdCut", {{"cmd", kLong}}, "Bash:" + kLong.left(300), QJsonObject{{"command", kLong.left(300)}}},
        SummaryCase{"charsUntrimmed", {{"chars", " y\n"}}, "Bash: y\n", QJsonObject{{"command", " y\n"}}},
        SummaryCase{"emptyCmdAndCharsFallToPath", {{"cmd", ""}, {"chars", "  "}, {"path", "/tmp/a.png"}},
                    "Bash:/tmp/a.png", QJsonObject{{"file_path", "/tmp/a.png"}}},
        SummaryCase{"patchWithoutHeader", {{"patch", "just text"}}, "Bash:patch", QJsonObject{{"patch", "just text"}}},
        SummaryCase{"patchSkipsEmptyHeader",
                    {{"patch", "*** Begin Patch\n*** Update File:   \n*** Add File: src/new.cpp \n"}},
                    "Bash:src/new.cpp",
                    QJsonObject{{"patch", "*** Begin Patch\n*** Update File:   \n*** Add File: src/new.cpp \n"},
                                {"file_path", "src/new.cpp"}}},
        SummaryCase{"filePathKeepsEmptyOldString",
                    {{"file_path", "/a.txt"}, {"old_string", ""}, {"new_string", "b"}, {"content", 3}},
                    "Bash:/a.txt", QJsonObject{{"file_path", "/a.txt"}, {"old_string", ""}, {"new_string", "b"}}},
        SummaryCase{"pattern", {{"pattern", "TODO"}}, "Bash:TODO", QJsonObject{{"pattern", "TODO"}}},
        SummaryCase{"prompt", {{"prompt", "review this"}}, "Bash:review this", QJsonObject{{"prompt", "review this"}}},
        SummaryCase{"justification", {{"justification", "needs network"}}, "Bash:needs network",
                    QJsonObject{{"description", "needs network"}}},
        SummaryCase{"unknownKey", {{"query", "x"}}, R"(Bash:{"query":"x"})", QJsonObject{{"_raw", R"({"query":"x"})"}}},
        SummaryCase{"empty", {}, "Bash", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CodexToolSummaries, DisplayNamesAndArguments)
{
    EXPECT_EQ(codexToolDisplayName("exec_command"), "Bash");
    EXPECT_EQ(codexToolDisplayName("write_stdin"), "Bash");
    EXPECT_EQ(codexToolDisplayName("view_image"), "ViewImage");
    EXPECT_EQ(codexToolDisplayName("apply_patch"), "Edit");
    EXPECT_EQ(codexToolDisplayName("request_user_input"), "AskUserQuestion");
    // A name without a mapping passes through unchanged.
    EXPECT_EQ(codexToolDisplayName("mcp__github__search"), "mcp__github__search");

    EXPECT_EQ(parseToolArguments(QJsonValue(R"({"cmd":"ls"})")), (QJsonObject{{"cmd", "ls"}}));
    EXPECT_EQ(parseToolArguments(QJsonObject{{"a", 1}}), (QJsonObject{{"a", 1}}));
    // Valid JSON that is not an object, and text that is not JSON, both give an empty object
    // instead of an error, so later lookups just find no keys.
    EXPECT_TRUE(parseToolArguments(QJsonValue("[1]")).isEmpty());
    EXPECT_TRUE(parseToolArguments(QJsonValue("not json")).isEmpty());

    // Blank `chars` mark a call that just waits for more output. The key has to be there: a call
    // without it is not a poll.
    EXPECT_TRUE(isEmptyStdinPoll({{"chars", " \n"}}));
    EXPECT_FALSE(isEmptyStdinPoll({{"chars", "q"}}));
    EXPECT_FALSE(isEmptyStdinPoll({}));

    // A patch that happens to look like JSON stays a patch.
    EXPECT_EQ(customToolInputDictionary("apply_patch", QJsonValue(R"({"a":1})")), (QJsonObject{{"patch", R"({"a":1})"}}));
    EXPECT_EQ(customToolInputDictionary("other", QJsonValue(R"({"a":1})")), (QJsonObject{{"a", 1}}));
    // Input that is not JSON is kept under `_raw`, with the first 4000 of these 5000 characters.
    const QString raw(5000, QLatin1Char('z'));
    EXPECT_EQ(customToolInputDictionary("other", raw), (QJsonObject{{"_raw", raw.left(4000)}}));
    EXPECT_TRUE(customToolInputDictionary("other", QJsonValue("")).isEmpty());
}

TEST(CodexToolSummaries, ResultBlocks)
{
    const auto block = [](const QJsonObject& payload) { return toolResultBlock(payload, "Bash", "c1"); };
    const QJsonObject object{{"exit", 0}};
    EXPECT_EQ(block({{"output", object}})->value("output").toString(), R"({"exit":0})");
    EXPECT_EQ(block({{"output", 42}})->value("output").toString(), "42");

    // An error without an output takes the output's place and marks the block as failed.
    const auto errorOnly = block({{"error", "denied"}});
    ASSERT_TRUE(errorOnly);
    EXPECT_EQ(*errorOnly, (QJsonObject{{"type", "tool_result"}, {"output", "denied"}, {"is_error", true},
                                       {"tool_name", "Bash"}, {"call_id", "c1"}}));
    // Empty and null outputs give no block. Further down, `is_error` counts just when it is the
    // JSON value true: the string "yes" leaves it false.
    EXPECT_FALSE(block({{"output", ""}}));
    EXPECT_FALSE(block({{"output", QJsonValue::Null}}));
    EXPECT_TRUE(block({{"output", "x"}, {"is_error", true}})->value("is_error").toBool());
    EXPECT_FALSE(block({{"output", "x"}, {"is_error", "yes"}})->value("is_error").toBool());
    EXPECT_EQ(block({{"output", QString(4001, QLatin1Char('o'))}})->value("output").toString(), QString(4000, 'o'));
    // An empty call ID leaves the key out instead of writing an empty one.
    EXPECT_FALSE(toolResultBlock({{"output", "x"}}, "Tool", "")->contains("call_id"));
}

// ── Turn building ─────────────────────────────────────────────────────────────────────────

TEST(CodexTurnBuilding, ProgressMessagesAndTheFinalAnswer)
{
    const QByteArray open = userMessage("Fix the build") + agentMessage("Looking at **CMake**") + agentMessage("Café done");

    // No end record follows, so the turn is still active; Markdown is stripped, and the preview
    // joins the messages with a newline.
    const auto running = build(open).turns;
    ASSERT_EQ(running.size(), 1);
    EXPECT_TRUE(running[0].isActive);
    EXPECT_EQ(running[0].assistantPreview, "Looking at CMake\nCafé done");
    EXPECT_EQ(running[0].blocks, (QList<QJsonObject>{QJsonObject{{"type", "user"}, {"text", "Fix the build"}},
                                                     textBlock("Looking at CMake", "agent_message"),
                                                     textBlock("Café done", "agent_message")}));

    // The final answer repeats the last progress message in other capitals and accents.
    const auto repeated = build(open + taskComplete(std::nullopt, "CAFE <b>done</b>")).turns;
    ASSERT_EQ(repeated.size(), 1);
    EXPECT_FALSE(repeated[0].isActive);
    // The comparison ignores case, accents and markup, so `CAFE <b>done</b>` equals `Café done`
    // and adds no block; the wording already shown stays. The end record has no turn ID here, so
    // the prompt block is unchanged as well.
    EXPECT_EQ(repeated[0].blocks, running[0].blocks);

    // The final answer extends it: the progress message gives way.
    const auto extended = build(open + taskComplete("t9", "Café done, all tests pass")).turns;
    ASSERT_EQ(extended.size(), 1);
    EXPECT_EQ(extended[0].assistantPreview, "Looking at CMake\nCafé done, all tests pass");
    // The ID arrives with the end record and is written back into the prompt block at the start of
    // the turn.
    EXPECT_EQ(extended[0].turnId, "t9");
    EXPECT_EQ(extended[0].blocks,
              (QList<QJsonObject>{QJsonObject{{"type", "user"}, {"text", "Fix the build"}, {"turn_id", "t9"}},
                                  textBlock("Looking at CMake", "agent_message"),
                                  textBlock("Café done, all tests pass", "task_complete")}));

    const auto aborted = build(open + turnAborted("t9")).turns;
    ASSERT_EQ(aborted.size(), 1);
    EXPECT_FALSE(aborted[0].isActive);
    // The interrupt notice is added as a block but stays out of the preview.
    EXPECT_EQ(aborted[0].assistantPreview, running[0].assistantPreview);
    EXPECT_EQ(aborted[0].blocks.last(), (QJsonObject{{"type", "text"}, {"text", "[Request interrupted by user]"}}));
}

TEST(CodexTurnBuilding, AssistantItemReplacesProgressAndKeepsRawText)
{
    // The item begins with the progress message, so it takes that block's place. The preview drops
    // the Markdown, while the block keeps it and loses just the spaces and newline around the
    // text.
    const auto turns = build(userMessage("Explain") + agentMessage("Reading files")
                             + assistantItem("  Reading files first, then **answer**\n"))
                           .turns;
    ASSERT_EQ(turns.size(), 1);
    EXPECT_EQ(turns[0].assistantPreview, "Reading files first, then answer");
    EXPECT_EQ(turns[0].blocks.size(), 2);
    EXPECT_EQ(turns[0].blocks[1], (QJsonObject{{"type", "text"}, {"text", "Reading files first, then **answer**"}}));
}

TEST(CodexTurnBuilding, TurnIdsAndPromptRecords)
{
    const QByteArray itemPrompt = item({{"type", "message"},
                                        {"role", "user"},
                                        {"content", QJsonArray{QJsonObject{{"type", "input_text"}, {"text", "Go"}}}}});
    // The same prompt written as a message item and as an event gives two turns: prompts are not
    // merged by their text, and the second one closes the first.
    const auto twice = build(itemPrompt + userMessage("Go")).turns;
    ASSERT_EQ(twice.size(), 2);
    EXPECT_FALSE(twice[0].isActive);
    EXPECT_EQ(twice[0].blocks.size(), 1);
    EXPECT_TRUE(twice[1].isActive);

    // The ID announced by task_started is held until a prompt opens the turn; an ID on the prompt
    // itself takes precedence, as the next case shows.
    const auto announced = build(taskStarted("t-early") + userMessage("Go")).turns;
    ASSERT_EQ(announced.size(), 1);
    EXPECT_EQ(announced[0].turnId, "t-early");
    EXPECT_EQ(announced[0].blocks[0].value("turn_id"), "t-early");

    const QByteArray ownId = event({{"type", "user_message"}, {"message", "Go"}, {"turn_id", "t-own"}});
    const auto own = build(taskStarted("t-early") + ownId).turns;
    ASSERT_EQ(own.size(), 1);
    EXPECT_EQ(own[0].turnId, "t-own");
    EXPECT_EQ(own[0].blocks[0].value("turn_id"), "t-own");

    const auto stamped = build(userMessage("a", "2025-01-15T10:30:00Z") + userMessage("b", "yesterday")).turns;
    ASSERT_EQ(stamped.size(), 2);
    EXPECT_EQ(stamped[0].timestamp, QDateTime::fromString("2025-01-15T10:30:00Z", Qt::ISODate));
    // A timestamp that cannot be parsed is left unset and does not cost the turn.
    EXPECT_FALSE(stamped[1].timestamp);
}

TEST(CodexTurnBuilding, StdinPollsAndResultPlacement)
{
    // `poll` types nothing, so neither the call nor its output shows up. The outputs of c1 arrive
    // after the call c2 and still go behind their own call, in order of arrival; `ghost` matches
    // no call and lands at the end under the name `Tool`.
    const QByteArray lines = userMessage("Run it") + call("exec_command", {{"cmd", "make"}}, "c1")
                             + call("write_stdin", {{"chars", ""}, {"session_id", 1}}, "poll")
                             + call("write_stdin", {{"chars", "y\n"}}, "c2") + functionCallOutput("poll", "still running")
                             + functionCallOutput("c1", "first") + functionCallOutput("c2", "typed")
                             + functionCallOutput("c1", "second") + functionCallOutput("ghost", "who?");
    const auto turns = build(lines).turns;
    ASSERT_EQ(turns.size(), 1);
    EXPECT_EQ(turns[0].tools, (QStringList{"Bash:make", "Bash:y\n"}));
    const auto result = [](const QString& output, const QString& tool, const QString& callId) {
        return compactJson({{"type", "tool_result"}, {"output", output}, {"is_error", false}, {"tool_name", tool},
                     {"call_id", callId}});
    };
    EXPECT_EQ(blockTexts(turns[0]),
              (QStringList{compactJson({{"type", "user"}, {"text", "Run it"}}),
                           compactJson({{"type", "tool_use"}, {"name", "Bash"}, {"call_id", "c1"},
                                 {"input", QJsonObject{{"command", "make"}}}}),
                           result("first", "Bash", "c1"), result("second", "Bash", "c1"),
                           compactJson({{"type", "tool_use"}, {"name", "Bash"}, {"call_id", "c2"},
                                 {"input", QJsonObject{{"command", "y\n"}}}}),
                           result("typed", "Bash", "c2"), result("who?", "Tool", "ghost")}));
}

TEST(CodexTurnBuilding, TokenCounts)
{
    const QByteArray start = userMessage("Count");
    EXPECT_EQ(build(start + tokenCount("last_token_usage", 500, 9)).turns[0].outTokens, 0)
        << "a report before any assistant activity belongs to no answer";

    const auto last = build(start + agentMessage("a") + tokenCount("last_token_usage", 100, 10)
                            + tokenCount("last_token_usage", 200, 20))
                          .turns[0];
    // Reports of last_token_usage add up their outputs, 10 + 20, while the context is the latest
    // value, 200.
    EXPECT_EQ(last.outTokens, 30);
    EXPECT_EQ(last.ctxTokens, 200);

    const auto total = build(start + agentMessage("a") + tokenCount("total_token_usage", 100, 50)
                             + tokenCount("total_token_usage", 300, 40))
                           .turns[0];
    // total_token_usage is a running total, so reports are not added: 50 then 40 leaves 50, not
    // 90, and the context follows the newer report to 300.
    EXPECT_EQ(total.outTokens, 50);
    EXPECT_EQ(total.ctxTokens, 300);
}

TEST(CodexTurnBuilding, ActivityBeforeTheFirstPromptAndTheLimit)
{
    // Assistant text ahead of the first prompt gives no extra turn: the two records make one turn
    // with one block, and cutAtStart reports that the bytes began in the middle of an answer.
    const auto orphan = build(agentMessage("Tail of an earlier answer") + userMessage("Next"));
    EXPECT_TRUE(orphan.cutAtStart);
    ASSERT_EQ(orphan.turns.size(), 1);
    EXPECT_EQ(orphan.turns[0].assistantPreview, "Tail of an earlier answer");
    EXPECT_EQ(orphan.turns[0].blocks.size(), 1);
    EXPECT_FALSE(build(userMessage("Only")).cutAtStart);

    QByteArray ten;
    for (int n = 1; n <= 10; ++n)
        ten += userMessage(QStringLiteral("prompt %1").arg(n)) + taskComplete(std::nullopt, "ok");
    EXPECT_TRUE(build(ten, 0).turns.isEmpty());
    // The limit keeps the newest turns, and they keep the numbers they have in the whole text: 8,
    // 9 and 10, not 1 to 3.
    const auto lastThree = build(ten, 3).turns;
    ASSERT_EQ(lastThree.size(), 3);
    EXPECT_EQ(lastThree[0].turnNumber, 8);
    EXPECT_EQ(lastThree[2].userMessage, "prompt 10");
    EXPECT_EQ(lastThree[2].turnNumber, 10);
}

// One turn holding a call of every kind a rollout writes, with its blocks in the exact order.
TEST(CodexTurnBuilding, EveryKindOfToolCall)
{
    const QString patch = "*** Begin Patch\n*** Update File: src/main.cpp\n@@\n-a\n+b\n*** End Patch";
    // The second option has a `note`, a key the question block does not carry over; it is missing
    // from the expected options below.
    const QJsonObject question{{"question", "Which database?"},
                               {"header", "Storage"},
                               {"multiSelect", false},
                               {"options", QJsonArray{QJsonObject{{"label", "Postgres"}, {"description", "server"}},
                                                      QJsonObject{{"label", "SQLite"}, {"note", 1}}}}};
    // The reasoning item must leave no block, and the image call gets no output and so no result
    // block. The `Done` of the end record repeats the last message and adds nothing, which is why
    // the text block keeps `agent_message` as its source.
    const QByteArray lines =
        taskStarted("t1") + userMessage("Set it up") + item({{"type", "reasoning"}, {"summary", QJsonArray()}})
        + call("exec_command", {{"cmd", "ls"}}, "c1") + functionCallOutput("c1", "README")
        + customCall("apply_patch", patch, "c2") + functionCallOutput("c2", "Success")
        + call("view_image", {{"path", "/tmp/shot.png"}}, "c3")
        + call("request_user_input", {{"questions", QJsonArray{question}}}, "c4")
        + functionCallOutput("c4", R"({"answers":["SQLite"]})")
        + call("github.search_issues", {{"query", "crash"}}, "c5")
        + item({{"type", "function_call_output"}, {"call_id", "c5"}, {"error", "rate limited"}})
        + agentMessage("Done") + tokenCount("last_token_usage", 1200, 80) + taskComplete("t1", "Done");

    const auto turns = build(lines).turns;
    ASSERT_EQ(turns.size(), 1);
    const ConversationTurnData& turn = turns[0];
    EXPECT_EQ(turn.tools, (QStringList{"Bash:ls", "Edit:src/main.cpp", "ViewImage:/tmp/shot.png", "AskUserQuestion",
                                       R"(github.search_issues:{"query":"crash"})"}));
    EXPECT_EQ(turn.turnId, "t1");
    EXPECT_EQ(turn.ctxTokens, 1200);
    EXPECT_EQ(turn.outTokens, 80);
    EXPECT_FALSE(turn.isActive);
    EXPECT_EQ(turn.assistantPreview, "Done");

    const auto result = [](const QString& output, const QString& tool, const QString& callId, bool error = false) {
        return compactJson({{"type", "tool_result"}, {"output", output}, {"is_error", error}, {"tool_name", tool},
                     {"call_id", callId}});
    };
    EXPECT_EQ(
        blockTexts(turn),
        (QStringList{
            compactJson({{"type", "user"}, {"text", "Set it up"}, {"turn_id", "t1"}}),
            compactJson({{"type", "tool_use"}, {"name", "Bash"}, {"call_id", "c1"}, {"input", QJsonObject{{"command", "ls"}}}}),
            result("README", "Bash", "c1"),
            compactJson({{"type", "tool_use"}, {"name", "Edit"}, {"call_id", "c2"},
                  {"input", QJsonObject{{"patch", patch}, {"file_path", "src/main.cpp"}}}}),
            result("Success", "Edit", "c2"),
            compactJson({{"type", "tool_use"}, {"name", "ViewImage"}, {"call_id", "c3"},
                  {"input", QJsonObject{{"file_path", "/tmp/shot.png"}}}}),
            compactJson({{"type", "question"}, {"allowsFreeText", true}, {"question", "Which database?"}, {"header", "Storage"},
                  {"multiSelect", false},
                  {"options", QJsonArray{QJsonObject{{"label", "Postgres"}, {"description", "server"}},
                                         QJsonObject{{"label", "SQLite"}}}}}),
            // A question has no tool_use block: its answer is appended, under its display name.
            result(R"({"answers":["SQLite"]})", "AskUserQuestion", "c4"),
            compactJson({{"type", "tool_use"}, {"name", "github.search_issues"}, {"call_id", "c5"},
                  {"input", QJsonObject{{"_raw", R"({"query":"crash"})"}}}}),
            result("rate limited", "github.search_issues", "c5", true),
            compactJson(textBlock("Done", "agent_message")),
        }));
}

// The macro must be a string literal, as it is joined with the slash at compile time. EXPECT is
// used because ASSERT needs a function that returns void.
QByteArray recordedRollout(const char* kind)
{
    const QDir folder(QStringLiteral(VESTIBROOK_CODEX_ROLLOUTS "/") + QLatin1String(kind));
    const QStringList files = folder.entryList({"*.jsonl"});
    EXPECT_EQ(files.size(), 1) << kind;
    QFile file(folder.filePath(files.value(0)));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << kind;
    return file.readAll();
}

TEST(CodexTurnBuilding, RecordedRollout)
{
    // The injected environment block ahead of the prompt is no turn of its own.
    const auto result = build(recordedRollout("codex-tui"));
    ASSERT_EQ(result.turns.size(), 1);
    const ConversationTurnData& turn = result.turns[0];
    EXPECT_EQ(turn.turnNumber, 1);
    EXPECT_EQ(turn.userMessage, "Create hello.txt");
    EXPECT_EQ(turn.turnId, "01a270a9-3b12-71e2-a86e-1cc059ff2e75");
    EXPECT_FALSE(turn.isActive);
    ASSERT_EQ(turn.tools.size(), 1);
    // Compared by its beginning, as the label goes on with the rest of the command.
    EXPECT_TRUE(turn.tools[0].startsWith("Bash:echo hello > hello.txt")) << turn.tools[0].toStdString();
    EXPECT_TRUE(turn.timestamp.has_value());
}

TEST(CodexTurnBuilding, RecordedInterruptEndsTheTurnItInterrupted)
{
    // After Escape the CLI writes a "<turn_aborted>" notice as user text, then the turn_aborted event.
    for (const char* kind : {"codex-interrupt", "codex-tui-deny"}) {
        const auto result = build(recordedRollout(kind));
        // If the notice written as user text were taken for a prompt, it would open a second turn,
        // and the interrupt would end that one instead.
        ASSERT_EQ(result.turns.size(), 1) << kind;
        const ConversationTurnData& turn = result.turns[0];
        EXPECT_EQ(turn.userMessage, "Create hello.txt, then check does-not-exist.txt") << kind;
        EXPECT_FALSE(turn.isActive) << kind;
        // constLast() needs a list that is not empty, so the test has to stop here otherwise.
        ASSERT_FALSE(turn.blocks.isEmpty()) << kind;
        EXPECT_EQ(turn.blocks.constLast().value("text").toString(), "[Request interrupted by user]") << kind;
    }
}

}  // namespace
