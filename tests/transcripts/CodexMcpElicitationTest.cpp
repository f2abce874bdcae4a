/*
 * Covers how open MCP permission requests are gathered from Codex rollouts. The first group of
 * tests drives the building blocks directly: turning JSON into text, searching for keys, and
 * adding or removing records in a CodexElicitationScanState. The second group writes whole
 * rollouts to a temporary home and runs scanCodexMcpElicitations, where entries in file order open
 * requests, answer them or end the turn, and what is left comes back oldest first. Scan results
 * are cached by the file's date and size, so the fixture's scan helper resets the caches before
 * each write, while the cache test avoids that helper.
 */
#include "CodexRolloutFixtures.h"
#include "support/TempHome.h"
#include "transcripts/Caches.h"
#include "transcripts/codex/CodexApprovals.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QDirIterator>
#include <QJsonArray>

#include <gtest/gtest.h>

using namespace ConversationReader;
using namespace rollout;

namespace {

QJsonObject elicitation(const QString& server, const std::optional<QString>& requestId, const QString& message)
{
    QJsonObject request{{"type", "elicitation_request"}, {"server_name", server}, {"message", message}};
    // Without an id the key is left out altogether rather than set to null.
    if (requestId)
        request.insert("request_id", *requestId);
    return request;
}

QByteArray mcpCall(const QString& ns, const QString& name, const QString& callId, const QJsonValue& arguments = {})
{
    QJsonObject payload{{"type", "function_call"}, {"namespace", ns}, {"name", name}, {"call_id", callId}};
    // A default-built QJsonValue is null, not undefined, so a call made without arguments still
    // carries "arguments": null. The key is left out only when the caller passes an undefined
    // value.
    if (!arguments.isUndefined())
        payload.insert("arguments", arguments);
    return item(payload);
}

// "server|request id" of each open request, oldest first.
QStringList idsOf(const CodexElicitationScanState& state)
{
    QStringList ids;
    for (const CodexMcpPermissionPending& record : state.pending.inOrder())
        ids << record.serverName + QLatin1Char('|') + record.requestId;
    return ids;
}

}  // namespace

TEST(CodexMcpText, ScalarStringsAndArgumentTexts)
{
    // Numbers and booleans become text, with true as "1", so an id may be written as a number or a
    // string. An empty string counts as no value, the same as null, which lets a search go on past
    // it.
    const struct {
        const char* name;
        QJsonValue value;
        std::optional<QString> scalar;
    } scalars[] = {
        {"string", "abc", QStringLiteral("abc")}, {"empty string", "", std::nullopt},
        {"integer", 42, QStringLiteral("42")},    {"fraction", 1.5, QStringLiteral("1.5")},
        {"true", true, QStringLiteral("1")},      {"null", QJsonValue::Null, std::nullopt},
        {"object", QJsonObject{{"a", 1}}, std::nullopt},
    };
    for (const auto& c : scalars)
        EXPECT_EQ(codexJSONScalarString(c.value), c.scalar) << c.name;

    // QJsonObject keeps its keys sorted, so "a" comes before "b" whatever the order given, and the
    // expected text has the slash escaped as \/.
    EXPECT_EQ(codexArgumentsText(QJsonObject{{"b", 1}, {"a", "x/y"}}), QStringLiteral("{\"a\":\"x\\/y\",\"b\":1}"));
    // {"a":"…"} is 8 characters around the value: 793 of them make 801.
    const QString longValue(793, QLatin1Char('v'));
    const auto cut = codexArgumentsText(QJsonObject{{"a", longValue}});
    ASSERT_TRUE(cut);
    // The first 800 characters are kept and "..." is added: 6 before the value, 793 of the value
    // and the closing quote make 800, so just the final brace is lost.
    EXPECT_EQ(*cut, QString(QStringLiteral("{\"a\":\"") + longValue + QStringLiteral("\"...")));
    // 792 + 8 is exactly 800, which is still returned whole.
    EXPECT_EQ(codexArgumentsText(QJsonObject{{"a", QString(792, QLatin1Char('v'))}})->size(), 800);
    // The limit applies to serialized objects; arguments that are already a string come back
    // unchanged, here at 2000 characters.
    const QString longString(2000, QLatin1Char('s'));
    EXPECT_EQ(codexArgumentsText(longString), longString);
    EXPECT_EQ(codexArgumentsText(QJsonValue(QJsonValue::Undefined)), std::nullopt);
}

TEST(CodexMcpText, KeySearchPrefersThisLevelThenGoesDepthFirst)
{
    // For the server keys, "serverName" matches at the top level but is empty, so the search goes
    // down: a_first, then inner, then "server" gives "deep". For "tool_name" it enters the list,
    // passes the first element, which lacks the key, and takes the second.
    const QJsonObject request{
        {"a_first", QJsonObject{{"inner", QJsonObject{{"server", "deep"}}}}},
        {"list", QJsonArray{QJsonObject{{"other", 1}}, QJsonObject{{"tool_name", "from-list"}}}},
        {"serverName", ""},
    };
    EXPECT_EQ(findCodexJSONString(request, {"server_name", "serverName", "server"}), QStringLiteral("deep"));
    EXPECT_EQ(findCodexJSONString(request, {"tool_name"}), QStringLiteral("from-list"));
    EXPECT_EQ(findCodexJSONString(request, {"missing"}), std::nullopt);
    // The number 7 at this level wins over the string one level down, so a number is a full match
    // and not a fallback.
    EXPECT_EQ(findCodexJSONString(QJsonObject{{"id", 7}, {"x", QJsonObject{{"id", "deeper"}}}}, {"id"}),
              QStringLiteral("7"));
}

TEST(CodexMcpText, ElicitationRecordsTakeWhatTheRequestOrItsMessageNames)
{
    CodexElicitationScanState state;
    state.cwd = QStringLiteral("/work/app");
    // The request has no tool field; create_issue is read out of this sentence.
    const QString message = QStringLiteral("Allow the github MCP server to run tool \"create_issue\"?");
    recordCodexElicitationRequest(QJsonObject{{"serverName", "github"}, {"message", message}},
                                  QJsonObject{{"variant", "Thread uuid: 01a270a9-35ce-76c0"}}, std::nullopt, state);
    // With no id given, one is composed from server, tool and message. The same request therefore
    // gets the same id each time, which is what lets a repeat find its earlier record.
    const QString requestId = QStringLiteral("github:create_issue:") + message;
    ASSERT_EQ(idsOf(state), QStringList{QStringLiteral("github|") + requestId});
    // The session id is taken from the variant text after "uuid: " and the working directory from
    // the scan state, as neither is in the request.
    EXPECT_EQ(state.pending.find(QStringLiteral("github"), requestId),
              (CodexMcpPermissionPending{.requestId = QStringLiteral("github:create_issue:") + message,
                                         .sessionId = QStringLiteral("01a270a9-35ce-76c0"),
                                         .cwd = QStringLiteral("/work/app"),
                                         .serverName = QStringLiteral("github"),
                                         .toolName = QStringLiteral("create_issue"),
                                         .question = message,
                                         .description = QStringLiteral("MCP server: github\nTool: create_issue")}));

    // Without an id, a repeat replaces the record instead of adding one.
    recordCodexElicitationRequest(QJsonObject{{"serverName", "github"}, {"message", message}}, {}, std::nullopt, state);
    EXPECT_EQ(state.pending.size(), 1);

    // Fields one level down, each found by its own search; the thread id object is searched first.
    CodexElicitationScanState nested;
    // The server and id sit under "request", while the tool is found under "meta" as tool_title.
    // The numeric id 9 becomes "9", and thread_id "t-1" wins over the uuid in the variant. With no
    // message, the question is composed from server and tool.
    recordCodexElicitationRequest(
        QJsonObject{{"request", QJsonObject{{"server_name", "files"}, {"request_id", 9}}},
                    {"meta", QJsonObject{{"tool_title", "read"}}},
                    {"arguments", QJsonObject{{"path", "/tmp/a"}}}},
        QJsonObject{{"variant", "uuid: aaaaaaaa-bbbb"}}, QJsonObject{{"thread_id", "t-1"}}, nested);
    const CodexMcpPermissionPending read = nested.pending.find(QStringLiteral("files"), QStringLiteral("9")).value();
    EXPECT_EQ(read.requestId, QStringLiteral("9"));
    EXPECT_EQ(read.sessionId, QStringLiteral("t-1"));
    EXPECT_EQ(read.question, QStringLiteral("Allow files.read?"));
    EXPECT_EQ(read.description, QStringLiteral("MCP server: files\nTool: read\narguments: {\"path\":\"\\/tmp\\/a\"}"));

    // Neither tool, message nor arguments: the question is the whole description.
    recordCodexElicitationRequest(QJsonObject{{"server", "files"}, {"id", "x"}, {"args", ""}}, {}, std::nullopt, nested);
    // The empty "args" string counts as no arguments, so it adds no line to the description.
    const CodexMcpPermissionPending bare = nested.pending.find(QStringLiteral("files"), QStringLiteral("x")).value();
    EXPECT_EQ(bare.question, QStringLiteral("Allow files MCP request?"));
    EXPECT_EQ(bare.description, bare.question);
    EXPECT_EQ(bare.toolName, std::nullopt);

    // No server at all: ignored.
    recordCodexElicitationRequest(QJsonObject{{"message", "Continue?"}}, {}, std::nullopt, nested);
    // Still the two records "9" and "x" from above.
    EXPECT_EQ(nested.pending.size(), 2);
}

TEST(CodexMcpText, ToolCallsOfMcpNamespacesOnly)
{
    CodexElicitationScanState state;
    // Each call reuses the call id c1, so what sets them apart is the namespace and the tool name
    // alone.
    const auto call = [&](const QString& ns, const QString& name) {
        recordCodexMcpToolCall(QJsonObject{{"namespace", ns}, {"name", name}, {"call_id", "c1"},
                                           {"arguments", "{\"q\":\"bug\"}"}},
                               {}, state);
    };
    // The server name is what is left of the namespace without the "mcp__" prefix and the trailing
    // "__", with underscores turned into hyphens: mcp__my_server__ gives my-server. The other
    // three add nothing: "functions" has no such prefix, "mcp____" leaves an empty server name,
    // and the last has no tool name.
    call(QStringLiteral("mcp__my_server__"), QStringLiteral("search"));
    call(QStringLiteral("functions"), QStringLiteral("exec_command"));
    call(QStringLiteral("mcp____"), QStringLiteral("search"));
    call(QStringLiteral("mcp__other"), QString());
    ASSERT_EQ(idsOf(state), QStringList{QStringLiteral("my-server|c1")});
    const CodexMcpPermissionPending record = state.pending.find(QStringLiteral("my-server"), QStringLiteral("c1")).value();
    EXPECT_EQ(record.question, QStringLiteral("Allow the my-server MCP server to run tool \"search\"?"));
    // The arguments arrive as a string holding JSON and are shown as they are, without being
    // parsed and written again.
    EXPECT_EQ(record.description, QStringLiteral("MCP server: my-server\nTool: search\narguments: {\"q\":\"bug\"}"));
    EXPECT_EQ(record.toolName, QStringLiteral("search"));
}

TEST(CodexMcpText, ResolutionsRemoveOneAServersOrAll)
{
    // Two requests share a server and two share the id "7", so a removal that matched on just one
    // of the two keys would take too much in the first case.
    const auto filled = [] {
        CodexElicitationScanState state;
        for (const auto& [server, id] : {std::pair{"github", "7"}, {"github", "8"}, {"files", "7"}})
            recordCodexElicitationRequest(QJsonObject{{"server_name", server}, {"request_id", id}}, {}, std::nullopt,
                                          state);
        return state;
    };
    // The less a resolution names, the more it removes. Server and id take one record, a server
    // alone takes both github records, and without a server the id is ignored and everything goes,
    // files|7 and github|8 alike.
    const struct {
        const char* name;
        QJsonObject resolution;
        QStringList left;
    } cases[] = {
        {"one request", {{"server_name", "github"}, {"request_id", "7"}}, {"github|8", "files|7"}},
        {"whole server", {{"serverName", "github"}}, {"files|7"}},
        {"no server", {{"request_id", "7"}}, {}},
    };
    for (const auto& c : cases) {
        CodexElicitationScanState state = filled();
        resolveCodexElicitation(c.resolution, state);
        EXPECT_EQ(idsOf(state), c.left) << c.name;
    }
}

class CodexMcpScanTest : public TempHomeTest {
protected:
    void SetUp() override { resetCachesForTesting(); }
    void TearDown() override { resetCachesForTesting(); }

    QList<CodexMcpPermissionPending> scan(const QByteArray& bytes)
    {
        // Each call rewrites the same path, and two rollouts may agree in size and date, so an
        // earlier answer must not be reused.
        resetCachesForTesting();
        writeFile(path, bytes);
        return scanCodexMcpElicitations(path);
    }

    QStringList ids(const QByteArray& bytes)
    {
        QStringList result;
        for (const auto& record : scan(bytes))
            result << record.serverName + QLatin1Char('|') + record.requestId;
        return result;
    }

    // Initialized after the base class, so tempHome already exists here.
    QString path = tempHome.path(QStringLiteral(".codex/sessions/2025/01/15/rollout.jsonl"));
};

TEST_F(CodexMcpScanTest, OpenRequestsSurviveUntilAnsweredOrTheTurnEnds)
{
    const QByteArray ask = event(elicitation("github", "7", "Create the issue?"));
    const QByteArray call = mcpCall("mcp__my_server__", "search", "c1");
    const QByteArray resolve7 = event({{"type", "resolve_elicitation"}, {"server_name", "github"}, {"request_id", "7"}});
    // An output answers a call by its call id alone, while mcp_tool_call_end also names the
    // server, in the hyphenated form. In the rollout's own events a completed or aborted turn and
    // the start of the next one each drop what is open. In event-log entries an abort does so too,
    // but a task start doesn't. A call in a namespace that isn't MCP never opens a request.
    const struct {
        const char* name;
        QByteArray rollout;
        QStringList left;
    } cases[] = {
        {"open", ask + call, {"github|7", "my-server|c1"}},
        {"resolved", ask + resolve7, {}},
        {"server resolved", ask + event({{"type", "resolve_elicitation"}, {"server", "github"}}), {}},
        {"all resolved", ask + call + event({{"type", "resolve_elicitation"}}), {}},
        {"call answered", ask + call + functionCallOutput("c1"), {"github|7"}},
        {"call ended", call + event({{"type", "mcp_tool_call_end"}, {"call_id", "c1"},
                                     {"invocation", QJsonObject{{"server", "my-server"}, {"tool", "search"}}}}),
         {}},
        {"task complete", ask + call + taskComplete("t1"), {}},
        {"turn aborted", ask + turnAborted("t1"), {}},
        {"next task started", ask + taskStarted("t2"), {}},
        {"event-log task start does not clear",
         ask + line({{"kind", "codex_event"}, {"msg", QJsonObject{{"type", "task_started"}}}}), {"github|7"}},
        {"event-log abort clears", ask + line({{"kind", "codex_event"}, {"msg", QJsonObject{{"type", "turn_aborted"}}}}),
         {}},
        {"other namespace", mcpCall("functions", "exec_command", "c2"), {}},
        {"first place, latest content", ask + call + event(elicitation("github", "7", "Again?")),
         {"github|7", "my-server|c1"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ids(c.rollout), c.left) << c.name;

    // The ids above prove the place but can't show the text, so the question is checked here: the
    // repeat stays first and carries the newer wording.
    const auto repeated = scan(ask + call + event(elicitation("github", "7", "Again?")));
    ASSERT_EQ(repeated.size(), 2);
    EXPECT_EQ(repeated.first().question, QStringLiteral("Again?"));
}

TEST_F(CodexMcpScanTest, ManyOpenRequestsCostWorkInProportionToTheRollout)
{
    // Thousands of calls stay open, then a quarter are answered by call id and one server is
    // resolved whole: each answer is found by hash, never by a search of all open requests.
    const auto rollout = [](int count) {
        QByteArray bytes = line({{"kind", "session_start"}});
        // Odd numbers go to github and even ones to files. The outputs answer 0, 4, 8 and so on,
        // which all belong to files, and the resolution then removes every github call. Left are
        // the numbers with remainder 2 when divided by 4: of 1000 calls, 250, from c2 to c998.
        for (int i = 0; i < count; ++i)
            bytes += mcpCall(i % 2 ? "mcp__github" : "mcp__files", "search", QStringLiteral("c%1").arg(i));
        for (int i = 0; i < count; i += 4)
            bytes += functionCallOutput(QStringLiteral("c%1").arg(i));
        bytes += event({{"type", "resolve_elicitation"}, {"server", "github"}});
        return bytes;
    };
    for (const int count : {1000, 8000}) {
        resetCachesForTesting();
        writeFile(path, rollout(count));
        CodexPendingWork work;
        const QList<CodexMcpPermissionPending> open = scanCodexMcpElicitations(path, &work);
        ASSERT_EQ(open.size(), count / 4);
        EXPECT_EQ(open.first().requestId, QStringLiteral("c2"));
        EXPECT_EQ(open.last().requestId, QStringLiteral("c%1").arg(count - 2));
        // The bound grows with the count: 8,000 steps for 1000 calls and 64,000 for 8000. Visiting
        // every open request for each answer would go far past it, since 2000 answers with at
        // least 6000 requests open come to 12,000,000 steps.
        EXPECT_LE(work.steps, 8 * count) << count;
    }
}

TEST_F(CodexMcpScanTest, EventLogEntriesSetSessionAndWorkingDirectory)
{
    // The session start sets the working directory and the event's variant sets the session id.
    // The user turn then changes the directory but not the session, so the later call keeps the
    // uuid although its own entry has none.
    const QByteArray log =
        line({{"dir", "meta"}, {"kind", "session_start"}, {"cwd", "/work/app"}})
        + line({{"kind", "codex_event"},
                {"variant", "Session uuid: 0197a1b2-c3d4-e5f6"},
                {"msg", QJsonObject{{"type", "elicitation_request"}, {"server_name", "files"}, {"tool", "read"},
                                    {"id", 3}, {"arguments", QJsonObject{{"path", "a"}}}}}})
        + item(QJsonObject{{"type", "user_turn"}, {"cwd", "/work/other"}})
        + mcpCall("mcp__github", "create_issue", "c9");
    // Each record holds the directory in force when it was opened: the first keeps /work/app after
    // the turn moved to /work/other. The tool call is worded as a full sentence, unlike the
    // elicitation without a message, and its null arguments add no line.
    const QList<CodexMcpPermissionPending> expected{
        {.requestId = QStringLiteral("3"),
         .sessionId = QStringLiteral("0197a1b2-c3d4-e5f6"),
         .cwd = QStringLiteral("/work/app"),
         .serverName = QStringLiteral("files"),
         .toolName = QStringLiteral("read"),
         .question = QStringLiteral("Allow files.read?"),
         .description = QStringLiteral("MCP server: files\nTool: read\narguments: {\"path\":\"a\"}")},
        {.requestId = QStringLiteral("c9"),
         .sessionId = QStringLiteral("0197a1b2-c3d4-e5f6"),
         .cwd = QStringLiteral("/work/other"),
         .serverName = QStringLiteral("github"),
         .toolName = QStringLiteral("create_issue"),
         .question = QStringLiteral("Allow the github MCP server to run tool \"create_issue\"?"),
         .description = QStringLiteral("MCP server: github\nTool: create_issue")},
    };
    EXPECT_EQ(scan(log), expected);
}

TEST_F(CodexMcpScanTest, RecordedRolloutsWithAnAddedMcpCall)
{
    QDirIterator files(QStringLiteral(VESTIBROOK_CODEX_ROLLOUTS), {QStringLiteral("*.jsonl")}, QDir::Files,
                       QDirIterator::Subdirectories);
    int count = 0;
    while (files.hasNext()) {
        QFile file(files.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray recorded = file.readAll();
        ++count;
        // Their shell calls are not MCP calls, and their turns end.
        EXPECT_TRUE(scan(recorded).isEmpty()) << file.fileName().toStdString();
        // The added call comes after the recorded turns have ended, so it must be the one open
        // request.
        EXPECT_EQ(ids(recorded + mcpCall("mcp__github", "create_issue", "c9")), QStringList{"github|c9"});
    }
    // If the folder were missing or empty, the loop would check nothing and still pass; the exact
    // count rules that out, and has to change when a recording is added or removed.
    EXPECT_EQ(count, 6);
}

TEST_F(CodexMcpScanTest, ReadsOnlyTheTailAndRepairsBadBytes)
{
    const QByteArray early = event(elicitation("early", "1", "Before the window?"));
    const QByteArray late = event(elicitation("late", "2", "In the window?"));
    // The late request is placed to end 1,000 bytes before the end of the 9,000,000, well inside
    // the part that is read. The early one lies outside it and is not reported, though nothing in
    // the rollout answers it.
    const QByteArray big = rolloutOfSize(9'000'000, early, {{8'999'000 - late.size(), late}});
    EXPECT_EQ(ids(big), QStringList{"late|2"});

    // The bytes 0xFF and 0xFE can't occur in UTF-8. Each becomes one U+FFFD and the rest of the
    // line is still parsed, so a damaged message doesn't hide the request.
    const QByteArray broken = QByteArray("{\"type\":\"event_msg\",\"payload\":{\"type\":\"elicitation_request\","
                                         "\"server_name\":\"files\",\"request_id\":\"1\",\"message\":\"Read \xff\xfe?\"}}\n");
    const auto repaired = scan(broken);
    ASSERT_EQ(repaired.size(), 1);
    EXPECT_EQ(repaired.first().question, QStringLiteral("Read \uFFFD\uFFFD?"));
}

TEST_F(CodexMcpScanTest, MissingFileIsEmptyAndAnUnchangedFileIsAnsweredFromTheCache)
{
    EXPECT_TRUE(scanCodexMcpElicitations(tempHome.path(QStringLiteral("missing.jsonl"))).isEmpty());

    const QByteArray first = event(elicitation("github", "7", "Create?"));
    QByteArray second = first;
    // Both names have six letters, so the content changes while the size doesn't, which the next
    // line makes sure of.
    second.replace("github", "gitlab");
    ASSERT_EQ(first.size(), second.size());
    const QDateTime stamp = QDateTime::fromSecsSinceEpoch(1'750'000'000, Qt::UTC);

    // Written with writeFile and scanned directly, because the fixture's scan would reset the
    // caches and the stale answer expected below could not occur.
    writeFile(path, first);
    setModified(path, stamp);
    EXPECT_EQ(scanCodexMcpElicitations(path).value(0).serverName, QStringLiteral("github"));
    // Same date and size: the file is not read again.
    writeFile(path, second);
    setModified(path, stamp);
    EXPECT_EQ(scanCodexMcpElicitations(path).value(0).serverName, QStringLiteral("github"));
    // One second on the date is enough to make the scan read the file again, with the size still
    // the same.
    setModified(path, stamp.addSecs(1));
    EXPECT_EQ(scanCodexMcpElicitations(path).value(0).serverName, QStringLiteral("gitlab"));
}
