/*
 * Checks the functions that build app-server requests and read its messages, and also the child's
 * environment, the version text and the cutting of output into lines. JSON is compared as parsed
 * values, so spacing and key order in the literals do not matter. The rollout tests pass one
 * record at a time together with a hash of call ids and tool names; that hash is the state that
 * lets a result find the name of its call. The environment test runs a small script as the login
 * shell, and the last test reads a recorded stream from a file.
 */
#include "agents/CodexAppServerProcess.h"
#include "agents/CodexAppServerProtocol.h"
#include "agents/CodexOutputLines.h"
#include "support/Recordings.h"
#include "support/TempHome.h"
#include "support/TestJson.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace CodexAppServerProtocol;

namespace {

// The short id is the second group of the full thread id, c352. A test that needs another session
// changes a copy of this constant.
const CodexRemoteSessionState kSession{.shortSessionId = "c352",
                                       .fullThreadId = "01a274c8-c352-7780",
                                       .serverURL = "stdio://",
                                       .projectPath = "/proj",
                                       .serverProcess = {},
                                       .createdAt = {}};

TEST(CodexAppServerProtocolTest, TurnAndThreadRequestsCarryOnlyWhatCodexCanTake)
{
    // The prompt travels as a JSON value and not as a command-line word, so a text that begins
    // with a dash must arrive unchanged.
    const QJsonArray input{QJsonObject{{"type", "text"}, {"text", "-rf go"}}};
    EXPECT_EQ(turnStartParams(kSession, "-rf go", QString(), QString(), QStringLiteral("MAX ")),
              QJsonObject({{"threadId", "01a274c8-c352-7780"}, {"input", input}, {"cwd", "/proj"}}))
        << "an empty folder falls back to the project; max and an empty model are left out";
    CodexRemoteSessionState noProject = kSession;
    // With neither a project nor a folder there is nothing to fall back on, so cwd must be absent;
    // an empty string would be a different request.
    noProject.projectPath.reset();
    EXPECT_FALSE(turnStartParams(noProject, "x", QString(), {}, QStringLiteral("huge")).contains("cwd"));
    // An unknown effort is left out, not passed on as it stands, while Extra High below is a known
    // one and becomes xhigh.
    EXPECT_FALSE(turnStartParams(noProject, "x", {}, {}, QStringLiteral("huge")).contains("effort"));
    const QJsonObject chosen = turnStartParams(kSession, "x", QStringLiteral("/other"), QStringLiteral("gpt"),
                                               QStringLiteral("Extra High"));
    EXPECT_EQ(chosen["cwd"], "/other");
    EXPECT_EQ(chosen["model"], "gpt");
    EXPECT_EQ(chosen["effort"], "xhigh");

    // Unlike a turn request, a thread request keeps an empty folder as an empty cwd. The effort
    // default turns into medium and sits inside config.
    EXPECT_EQ(threadStartParams("", QString(), QStringLiteral("default")),
              json(R"({"cwd":"","sandbox":"workspace-write","approvalPolicy":"on-request",
                       "config":{"model_reasoning_effort":"medium"}})"));
    // An effort that gives no value drops the whole config object; an empty one is not sent.
    EXPECT_FALSE(threadStartParams("/p", {}, QStringLiteral("notsupported")).contains("config"));
    // Only a JSON string counts as an id, so the number 42 is not converted.
    EXPECT_EQ(threadIdFromResult(json(R"({"thread":{"id":42}})")), std::nullopt);
}

TEST(CodexAppServerProtocolTest, TurnCompletionIsTheThreadsAndOnceKnownTheTurns)
{
    // One message names its turn, the other only its thread. The bare one counts as the end only
    // while the caller does not know its turn; once t1 is known, nothing shows that the bare
    // message belongs to it, so it is refused.
    const QJsonObject done = json(R"({"method":"turn/completed","params":{"threadId":"T","turn":{"id":"t1"}}})");
    const QJsonObject bare = json(R"({"method":"turn/completed","params":{"threadId":"T"}})");
    EXPECT_TRUE(isCodexTurnCompletedNotification(done, "T", std::nullopt));
    EXPECT_TRUE(isCodexTurnCompletedNotification(done, "T", QStringLiteral("t1")));
    EXPECT_FALSE(isCodexTurnCompletedNotification(done, "T", QStringLiteral("t2")));
    EXPECT_FALSE(isCodexTurnCompletedNotification(done, "U", std::nullopt));
    EXPECT_TRUE(isCodexTurnCompletedNotification(bare, "T", std::nullopt));
    EXPECT_FALSE(isCodexTurnCompletedNotification(bare, "T", QStringLiteral("t1")));
    EXPECT_EQ(codexTurnIdFromResult(json(R"({})")), std::nullopt);
}

TEST(CodexAppServerProtocolTest, OnlyApprovalRequestsOfTheSessionsThreadAreTaken)
{
    // Each row breaks one rule: another thread, no call id, a method that asks for input and not
    // for approval, no request id to answer to, and params that are not an object.
    for (const char* foreign :
         {R"({"id":1,"method":"execCommandApproval","params":{"conversationId":"other","callId":"c"}})",
          R"({"id":1,"method":"item/fileChange/requestApproval","params":{"threadId":"01a274c8-c352-7780"}})",
          R"({"id":1,"method":"item/tool/requestUserInput","params":{"threadId":"01a274c8-c352-7780","itemId":"c"}})",
          R"({"method":"item/fileChange/requestApproval","params":{"threadId":"01a274c8-c352-7780","itemId":"c"}})",
          R"({"id":1,"method":"applyPatchApproval","params":"x"})"})
        EXPECT_FALSE(approvalRequest(json(foreign), kSession, {})) << foreign;

    // JSON-RPC request ids may be strings or numbers, and a reply has to repeat the id with its
    // type. That is why the id is checked as a QJsonValue and not as text.
    const auto taken = approvalRequest(
        json(R"({"id":"r-7","method":"execCommandApproval","params":{"conversationId":"01a274c8-c352-7780","callId":"c","approvalId":"a","permissions":{"x":1}}})"),
        kSession, {});
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->requestId, QJsonValue("r-7"));
    EXPECT_EQ(taken->requestedPermissions, std::nullopt) << "only the item family asks for permissions";
    // The same approval is filed under the short and the full session id, as
    // session|call|approval, so a lookup may use either.
    EXPECT_EQ(approvalKeys(*taken), QStringList({"c352|c|a", "01a274c8-c352-7780|c|a"}));
}

TEST(CodexAppServerProcessTest, TheChildEnvironmentDropsHostVariablesAndBuildsItsPath)
{
    TempHome home;
    // The printed PATH has an empty entry between its two colons. To a POSIX shell an empty entry
    // means the current directory, and the expected PATH below does not contain it.
    const QString shell = home.write("bin/fake-shell", "#!/bin/sh\nprintf '%s' '/usr/bin::/login/bin'\n");
    // A script needs the read permission as well as the execute one, because its interpreter has
    // to open the file.
    QFile::setPermissions(shell, QFile::ReadOwner | QFile::ExeOwner);
    QProcessEnvironment app;
    // CODEX_HOME is the one name with the CODEX_ prefix that must survive, so the filter cannot go
    // by the prefix alone.
    for (const char* key : {"SUPERSET_PORT", "CODEX_TUI_X", "CODEX_CI", "CODEX_THREAD_ID", "OLDPWD", "CODEX_HOME",
                            "TERM_PROGRAM_VERSION", "KEEP"})
        app.insert(key, "1");
    app.insert("TERM_PROGRAM", "Superset");
    app.insert("SHELL", shell);
    app.insert("PATH", "/app/bin");

    const QProcessEnvironment child =
        CodexAppServerProcess::codexChildEnvironment({"/extra/bin", ""}, QStringLiteral("/proj"), app);
    QStringList kept = child.keys();
    // Sorted so that the comparison does not rest on the order in which keys() lists the names.
    kept.sort();
    EXPECT_EQ(kept, QStringList({"CODEX_HOME", "KEEP", "PATH", "PWD", "SHELL"}));
    // The extra folder comes first, then the login shell's entries, then the standard ones, with
    // /usr/bin present only once. The app's own /app/bin is not used, because the shell gave an
    // answer.
    EXPECT_EQ(child.value("PATH"), "/extra/bin:/usr/bin:/login/bin:/usr/local/bin:/bin:/usr/sbin:/sbin");
    EXPECT_EQ(child.value("PWD"), "/proj");

    app.insert("TERM_PROGRAM", "kitty");
    app.insert("SHELL", home.path("bin/no-such-shell"));
    const QProcessEnvironment plain = CodexAppServerProcess::codexChildEnvironment({}, std::nullopt, app);
    EXPECT_TRUE(plain.contains("TERM_PROGRAM_VERSION")) << "only the host terminal's own variables go";
    EXPECT_TRUE(plain.value("PATH").startsWith("/app/bin:")) << "without a login shell the app's own PATH serves";
    // The app's environment had no PWD, and without a project none may be added.
    EXPECT_FALSE(plain.contains("PWD"));
}

}  // namespace

TEST(CodexAppServerProcessTest, TheCLIVersionIsReadFromItsFirstLineOnly)
{
    EXPECT_EQ(CodexAppServerProcess::parseCodexCLIVersion("codex-cli 0.171.0\n"), "0.171.0");
    EXPECT_EQ(CodexAppServerProcess::parseCodexCLIVersion("codex 1.2.3-alpha.4"), "1.2.3-alpha.4");
    // A version on the second line is not searched for, and in the next check text behind the
    // version spoils the match: the result is a whole version or nothing.
    EXPECT_EQ(CodexAppServerProcess::parseCodexCLIVersion("WARNING: something\ncodex-cli 0.1.0"), std::nullopt);
    EXPECT_EQ(CodexAppServerProcess::parseCodexCLIVersion("codex-cli 0.171.0; rm -rf /"), std::nullopt);
    EXPECT_EQ(CodexAppServerProcess::codexCLIVersion(QStringLiteral("/nonexistent/codex")), std::nullopt);
}

TEST(CodexOutputLinesTest, ACharacterOrLineCutBetweenReadsIsKeptForTheNextRead)
{
    CodexOutputLines lines;
    const QByteArray text = QStringLiteral("{\"t\":\"caf\u00e9 \u2603\"}\r\nnext").toUtf8();
    // The accented e is C3 A9 in UTF-8, and the first read ends after C3. Decoded on its own, that
    // read would end in a replacement character and the letter would be lost.
    const qsizetype cut = text.indexOf("\xc3") + 1;  // inside the two bytes of the accented e
    EXPECT_TRUE(lines.feed(text.left(cut)).isEmpty());
    // Both the carriage return and the newline belong to the line end and are dropped. The text
    // after them has no line end yet, so only finish() gives it out.
    EXPECT_EQ(lines.feed(text.mid(cut)), QStringList{QStringLiteral("{\"t\":\"caf\u00e9 \u2603\"}")});
    EXPECT_EQ(lines.finish(), "next");
}

// ── Output lines of a resumed run ────────────────────────────────────────────────────────────

namespace {

struct RolloutChunkCase {
    // Also used as the test's name, so it must be unique and made of letters, digits and
    // underscores, as googletest demands.
    const char* name;
    const char* line;
    const char* chunks;  ///< the chunks as a JSON array of [eventType, content]
};

class RolloutChunkTest : public ::testing::TestWithParam<RolloutChunkCase> {};

// Brings the chunks into the form of the table's last column; the order of the chunks counts in
// the comparison.
QJsonArray asJson(const QList<ParsedChunk>& chunks)
{
    QJsonArray array;
    for (const ParsedChunk& chunk : chunks)
        array.append(QJsonArray{chunk.eventType, chunk.content});
    return array;
}

TEST_P(RolloutChunkTest, ALineGivesTheEventsThePhoneShows)
{
    // One call is known beforehand, as if its record had been read earlier: an output for
    // call_seen gets the name Edit, while one for c1 falls back to Tool. The hash is made anew for
    // each row because parsing can change it.
    QHash<QString, QString> names{{"call_seen", "Edit"}};
    EXPECT_EQ(asJson(parseCodexRolloutChunk(json(GetParam().line), names)),
              QJsonDocument::fromJson(GetParam().chunks).array());
}

// A text of blanks alone gives no chunk, but a text that is kept is not trimmed. The arguments of
// a call may be a JSON string or an object. An empty output gives nothing unless there is an error
// text, which then takes its place and sets is_error.
INSTANTIATE_TEST_SUITE_P(
    Lines, RolloutChunkTest,
    ::testing::Values(
        RolloutChunkCase{"assistantTextsSkipBlanks",
                         R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[
                             {"type":"output_text","text":" hi "},{"type":"output_text","text":"  \n"},
                             {"type":"output_text","text":"there"}]}})",
                         R"([["text",{"text":" hi "}],["text",{"text":"there"}]])"},
        RolloutChunkCase{"userMessage",
                         R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"output_text","text":"x"}]}})",
                         "[]"},
        RolloutChunkCase{"otherRecord", R"({"type":"event_msg","payload":{"type":"message","role":"assistant"}})", "[]"},
        RolloutChunkCase{"emptyPoll",
                         R"({"type":"response_item","payload":{"type":"function_call","name":"write_stdin","call_id":"c9","arguments":"{\"chars\":\" \"}"}})",
                         "[]"},
        RolloutChunkCase{"typedStdinIsBash",
                         R"({"type":"response_item","payload":{"type":"function_call","name":"write_stdin","arguments":{"chars":"y\n"}}})",
                         R"([["tool_use",{"name":"Bash","input":{"command":"y\n"}}]])"},
        RolloutChunkCase{"unseenCallIsTool",
                         R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c1","output":"done"}})",
                         R"([["tool_result",{"output":"done","is_error":false,"tool_name":"Tool","call_id":"c1"}]])"},
        RolloutChunkCase{"errorStandsInForOutput",
                         R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"call_seen","output":"","error":"boom"}})",
                         R"([["tool_result",{"output":"boom","is_error":true,"tool_name":"Edit","call_id":"call_seen"}]])"},
        RolloutChunkCase{"nothingToShow",
                         R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c1","output":""}})",
                         "[]"},
        RolloutChunkCase{"customToolOutputIsLeftOut",
                         R"({"type":"response_item","payload":{"type":"custom_tool_call_output","call_id":"c1","output":"x"}})",
                         "[]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RolloutChunkStreamTest, ACallNamesItsOutputOnceAndIsForgotten)
{
    QHash<QString, QString> names;
    const auto call = parseCodexRolloutChunk(
        json(R"({"type":"response_item","payload":{"type":"function_call","name":"exec_command","call_id":"c1","arguments":"{\"cmd\":\"ls\"}"}})"),
        names);
    ASSERT_EQ(call.size(), 1);
    EXPECT_EQ(call[0].content["name"], "Bash");
    EXPECT_EQ(call[0].content["call_id"], "c1");
    const QJsonObject output =
        json(R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c1","output":"a.txt"}})");
    // Reading the output takes c1 out of the hash, so the same output read again finds no name.
    // Without the removal the hash would grow with each call of a long run.
    EXPECT_EQ(parseCodexRolloutChunk(output, names)[0].content["tool_name"], "Bash");
    EXPECT_TRUE(names.isEmpty());
    EXPECT_EQ(parseCodexRolloutChunk(output, names)[0].content["tool_name"], "Tool");
}

TEST(ExecEventChunkTest, TheRealExecStreamGivesItsMessagesCommandsAndFailures)
{
    QFile recording(agentRecording(QStringLiteral("codex-exec/codex-stdout.jsonl")));
    ASSERT_TRUE(recording.open(QIODevice::ReadOnly));
    QList<ParsedChunk> chunks;
    // An empty piece, such as split() gives after a final newline, parses to an empty object and
    // must give no chunks.
    for (const QByteArray& line : recording.readAll().split('\n'))
        chunks += chunksOfExecEvent(QJsonDocument::fromJson(line).object());
    QStringList kinds;
    for (const ParsedChunk& chunk : chunks)
        kinds << chunk.eventType;
    // The positions in this list are the indexes used below: 2 and 4 are the results of the two
    // commands.
    EXPECT_EQ(kinds.join(u','), "text,tool_use,tool_result,tool_use,tool_result,text")
        << "errors, reasoning and started items give nothing";
    EXPECT_EQ(chunks[0].content["text"], "I'll create hello.txt.");
    EXPECT_EQ(chunks[2].content, QJsonObject({{"output", "hello.txt\n"}, {"is_error", false}, {"tool_name", "Bash"},
                                              {"call_id", "item_5"}}));
    EXPECT_EQ(chunks[4].content["is_error"], true) << "the command that exits 1";
}

}  // namespace
