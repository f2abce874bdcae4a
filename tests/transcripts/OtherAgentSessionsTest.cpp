/*
 * Runs the readers of Gemini, Copilot and Droid sessions over logs written into a temporary home
 * and compares the records they give. Each log is dated back from a fixed `now`, because a
 * session's state follows from its last messages together with the time since the file changed,
 * and for Droid also from whether its process runs. Further tests cover which files count as
 * sessions, where ids, project names and texts come from, and how the tail of a large log is read.
 * The last one takes in Codex too and checks that a very long prompt is cut.
 */
#include "ClaudeTranscriptFixtures.h"
#include "CodexRolloutFixtures.h"
#include "support/FakeProcTree.h"
#include "support/TempHome.h"
#include "transcripts/Caches.h"
#include "transcripts/ConversationInfo.h"
#include "transcripts/codex/CodexRollouts.h"
#include "transcripts/others/CopilotSessions.h"
#include "transcripts/others/DroidSessions.h"
#include "transcripts/others/GeminiSessions.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>

using namespace ConversationReader;

namespace {

// Gives each test an empty set of caches, one fixed `now` and a process table that sees only the
// fake processes added to `tree`.
class OtherAgentSessionsTest : public TempHomeTest {
protected:
    void SetUp() override { resetCachesForTesting(); }
    void TearDown() override { resetCachesForTesting(); }

    // Writes a log under the temporary home and sets its modification time `age` seconds before
    // `now`, so that the quiet time a reader works out does not depend on how fast the test runs.
    QString write(const QString& relative, const QByteArray& bytes, int age = 10)
    {
        const QString path = tempHome.write(relative, bytes);
        setModified(path, now.addSecs(-age));
        return path;
    }

    // Cut to whole seconds, so that the ages subtracted from it carry no stray milliseconds into
    // comparisons at a limit.
    QDateTime now = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
    FakeProcTree tree;
    // Stands still unless a test moves it, so the process table's listing does not age by itself.
    std::chrono::steady_clock::time_point steady{};
    // Must come after `tree` and `steady`, which it uses; members are destroyed in reverse order,
    // so it goes first.
    ScopedSystemProcessTable system{tree, [this] { return steady; }};
};

// Builds a chat document around a comma-separated list of messages. `extra` is placed before the
// "messages" member and has to bring its own trailing comma, as in "sessionId":"ab12", or the
// document would not parse.
QByteArray chat(const QByteArray& messages, const QByteArray& extra = {})
{
    return "{" + extra + R"("messages":[)" + messages + "]}";
}

}  // namespace

// ── Gemini CLI ────────────────────────────────────────────────────────────────────────────

TEST_F(OtherAgentSessionsTest, GeminiStateFollowsTheLastMessageKindAndTheQuietTime)
{
    struct Case {
        const char* name;
        QByteArray messages;
        int age;
        SessionState state;
        const char* lastMsgType;
        bool lastEntryIsUser;
    };
    const QByteArray user = R"({"type":"user","content":"Plan"})";
    // The content is a list of parts here and a plain string in the prompt above, so both shapes
    // are read.
    const QByteArray model = R"({"type":"gemini","content":[{"text":"Planned"}]})";
    // The ages sit on both sides of the limits: a reply is active at 30 s, completed at 61 s and
    // idle at 601 s. A prompt still waiting for its reply stays active even after 5000 s. The
    // cancel notice is matched whatever its case, and an idle session reports "working", not
    // "done".
    const Case cases[] = {
        {"reply 30 s ago", user + "," + model, 30, SessionState::active, "working", false},
        {"reply 61 s ago", user + "," + model, 61, SessionState::completed, "done", false},
        {"reply 601 s ago", user + "," + model, 601, SessionState::idle, "working", false},
        {"prompt, however old", model + "," + user, 5000, SessionState::active, "working", true},
        {"cancelled", user + "," + model + R"(,{"type":"info","content":"Request CANCELLED."})", 100,
         SessionState::completed, "done", false},
        {"error long ago", user + R"(,{"type":"error"})", 700, SessionState::idle, "working", false},
    };
    for (int i = 0; i < int(std::size(cases)); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Every round writes the same path again, so anything kept from the round before has to go
        // first.
        resetCachesForTesting();
        QDir(tempHome.path(QStringLiteral(".gemini"))).removeRecursively();
        write(QStringLiteral(".gemini/tmp/proj/chats/c.json"), chat(cases[i].messages), cases[i].age);
        // The window of 7200 s is wider than the oldest case, 5000 s, so no case drops out because
        // of its age.
        const QList<ConversationInfo> records = readGeminiConversations(now.addSecs(-7200), now);
        ASSERT_EQ(records.size(), 1);
        EXPECT_EQ(records[0].state, cases[i].state);
        EXPECT_EQ(records[0].lastMsgType, QLatin1String(cases[i].lastMsgType));
        EXPECT_EQ(records[0].lastEntryIsUser, cases[i].lastEntryIsUser);
        EXPECT_EQ(records[0].agentType, AgentType::gemini);
    }
}

TEST_F(OtherAgentSessionsTest, GeminiTextsIdsAndSkippedDocuments)
{
    // Both texts are longer than what a record keeps, 200 characters of the prompt and 300 of the
    // reply.
    const QString longUser = QString(250, QLatin1Char('u'));
    const QString longModel = QString(400, QLatin1Char('m'));
    // The prompt has three text parts and the record is expected to hold the last alone: the parts
    // are not joined, and neither "first" nor the tagged one shows up.
    const QByteArray messages = R"({"type":"user","content":[{"text":"first"},{"text":"<tag> ignored"},{"text":")"
        + longUser.toUtf8() + R"("}]},{"type":"model","content":")" + longModel.toUtf8() + R"("})";
    // This document has no sessionId, so the id comes from the first eight characters of its file
    // name: abcdefghijk gives abcdefgh.
    const QString path = write(QStringLiteral(".gemini/tmp/proj/chats/abcdefghijk.json"), chat(messages));
    // An id in the document goes before the file name, and one shorter than eight characters is
    // kept as it is.
    write(QStringLiteral(".gemini/tmp/proj/chats/short.json"), chat(R"({"type":"user","content":"x"})",
                                                                     R"("sessionId":"ab12",)"));
    write(QStringLiteral(".gemini/tmp/proj/chats/error.json"),
          chat(R"({"type":"error","content":"  bad\n\n  thing "})", R"("sessionId":"err00000",)"));
    // Skipped: a non-object message, a cut-off date not passed, no text, not ".json".
    write(QStringLiteral(".gemini/tmp/proj/chats/mixed.json"), chat(R"({"type":"user","content":"x"},3)"));
    // 9000 s old, which is before the cut-off 7200 s ago.
    write(QStringLiteral(".gemini/tmp/proj/chats/old.json"), chat(R"({"type":"user","content":"x"})"), 9000);
    write(QStringLiteral(".gemini/tmp/proj/chats/info.json"), chat(R"({"type":"info","content":"hello"})"));
    write(QStringLiteral(".gemini/tmp/proj/chats/notes.txt"), chat(R"({"type":"user","content":"x"})"));
    // A plain file where project folders are expected must not upset the walk through them.
    write(QStringLiteral(".gemini/tmp/stray"), "file");

    QList<ConversationInfo> records = readGeminiConversations(now.addSecs(-7200), now);
    // Sorted so that the checks by index do not rest on the order the reader found the files in:
    // "ab12" comes before "abcdefgh" because a digit sorts before a letter.
    std::sort(records.begin(), records.end(),
              [](const auto& a, const auto& b) { return a.sessionId < b.sessionId; });
    ASSERT_EQ(records.size(), 3);
    EXPECT_EQ(records[0].sessionId, QStringLiteral("ab12"));
    EXPECT_EQ(records[1].sessionId, QStringLiteral("abcdefgh"));
    EXPECT_EQ(records[1].lastUserMessage, longUser.left(200));
    EXPECT_EQ(records[1].lastAssistantMessage, longModel.left(300));
    EXPECT_EQ(records[1].projectName, QStringLiteral("proj"));
    EXPECT_EQ(records[1].projectPath, tempHome.path(QStringLiteral(".gemini/tmp/proj/chats")));
    EXPECT_EQ(records[1].sessionFile, path);
    // Each run of white space becomes one blank but the ends are not trimmed. The leading blank
    // therefore follows the one after "Error:", and one is left at the end.
    EXPECT_EQ(records[2].lastAssistantMessage, QStringLiteral("Error:  bad thing "));

    const QByteArray cancelled = chat(R"({"type":"user","content":"Plan"},{"type":"info","content":"cancelled"})");
    // The cancel notice takes the place of the assistant's message and is given as "Cancelled",
    // however the log spells it.
    EXPECT_EQ(readGeminiLastMessages(write(QStringLiteral("g/c.json"), cancelled)),
              (GeminiLastMessages{QStringLiteral("Plan"), QStringLiteral("Cancelled")}));
    EXPECT_EQ(readGeminiLastMessages(tempHome.path(QStringLiteral("g/missing.json"))), GeminiLastMessages{});
}

// ── Copilot CLI ───────────────────────────────────────────────────────────────────────────

TEST_F(OtherAgentSessionsTest, CopilotStateFollowsTheLastToolFlagAndTheQuietTime)
{
    struct Case {
        const char* name;
        QByteArray events;
        int age;
        SessionState state;
        const char* lastMsgType;
    };
    const QByteArray prompt = R"({"type":"user_message","text":"Go"})"
                              "\n";
    // Role and type disagree on this line, and its tool call is still expected to count as
    // pending.
    const QByteArray toolCall = R"({"role":"assistant","type":"user","content":[{"type":"text","text":"Running"},)"
                                R"({"type":"tool_use"}]})"
                                "\n";
    const QByteArray answer = R"({"type":"assistant","content":[{"type":"text","text":"Done"}]})"
                              "\n";
    // Its content is a bare string, with no list of blocks in which a tool call could be looked
    // for.
    const QByteArray plainAnswer = R"({"type":"assistant","content":"Still here"})"
                                   "\n";
    // A pending tool call keeps the session active at any age tried here, and a bare-string reply
    // after it does not end that. Without one the quiet time decides: an answer is completed at
    // 500 s and idle at 700 s. Unlike with Gemini, an unanswered prompt does go stale, active at
    // 10 s but completed at 40 s.
    const Case cases[] = {
        {"tool call pending, long ago", prompt + toolCall, 5000, SessionState::active, "working"},
        {"tool call, then a plain-text reply", prompt + toolCall + plainAnswer, 5000, SessionState::active, "working"},
        {"answered 500 s ago", prompt + answer, 500, SessionState::completed, "done"},
        {"answered 700 s ago", prompt + answer, 700, SessionState::idle, "done"},
        {"prompt 10 s ago", answer + prompt, 10, SessionState::active, "working"},
        {"prompt 40 s ago", answer + prompt, 40, SessionState::completed, "done"},
    };
    for (int i = 0; i < int(std::size(cases)); ++i) {
        SCOPED_TRACE(cases[i].name);
        QDir(tempHome.path(QStringLiteral(".copilot"))).removeRecursively();
        write(QStringLiteral(".copilot/session-state/s.jsonl"), cases[i].events, cases[i].age);
        const QList<ConversationInfo> records = readCopilotConversations(now.addSecs(-7200), now);
        ASSERT_EQ(records.size(), 1);
        EXPECT_EQ(records[0].state, cases[i].state);
        EXPECT_EQ(records[0].lastMsgType, QLatin1String(cases[i].lastMsgType));
    }
}

TEST_F(OtherAgentSessionsTest, CopilotParseReadsHeadTailTokensAndTimes)
{
    // The working folder stands only in this first line, far ahead of the tail window, so it can
    // only come from a separate read of the head.
    const QByteArray head = R"({"type":"start","payload":{"cwd":"/nowhere/app"}})"
                            "\n";
    QByteArray events = head;
    events += R"({"type":"user","text":"before the window"})"
              "\n";
    // The window starts inside this line, on the second byte of a two-byte character.
    const QByteArray cut = R"({"type":"note","pad":")" + QByteArray(100'000, 'x') + "\xc3\xa9" + "\"}\n";
    // The character's offset in the whole file. It has to be taken before `cut` is appended, while
    // events.size() is still the offset at which that line starts.
    const qint64 characterAt = events.size() + cut.indexOf("\xc3\xa9");
    events += cut;
    // Three messages with falling and rising token counts, two ways to hold text, and a model name
    // in the last line only.
    const QByteArray last
        = R"({"type":"user","text":"Add tests","timestamp":1800000000500,"usage":{"input_tokens":120}})"
          "\n"
          R"({"type":"assistant","text":"","content":[{"type":"text","text":"hidden"}],"usage":{"input_tokens":80}})"
          "\n"
          R"({"type":"model","content":[{"type":"text","text":"Added"}],"model":"gpt-6","usage":{"input_tokens":95,"output_tokens":7}})"
          "\n";
    // The size the filler line needs for the file to end exactly 500,000 bytes after the
    // character's second byte. Five bytes of the cut line follow from the character on, so this
    // comes to 499,996 less the size of `last`.
    const qint64 fillerSize = (characterAt + 1 + 500'000) - events.size() - last.size();
    // The 25 bytes taken off are the line's own frame: 22 before the padding and 3 after it, line
    // feed included. Change the frame and this number must change too, or the check below fails.
    events += R"({"type":"note","pad":")" + QByteArray(fillerSize - 25, 'y') + "\"}\n" + last;
    ASSERT_EQ(events.size() - 500'000, characterAt + 1);
    const QString path = write(QStringLiteral("log.jsonl"), events);

    const CopilotParseResult parsed = parseCopilotEvents(path);
    EXPECT_EQ(parsed.cwd, QStringLiteral("/nowhere/app"));
    EXPECT_EQ(parsed.user, QStringLiteral("Add tests"));
    EXPECT_EQ(parsed.assistant, QStringLiteral("Added"));  // an empty root "text" set none
    // This time is in milliseconds and keeps its half second; the "ts" further down is in seconds.
    // Both units must be told apart.
    EXPECT_EQ(parsed.lastUserMessageTime, QDateTime::fromMSecsSinceEpoch(1800000000500, Qt::UTC));
    // The largest of the three counts, 120, 80 and 95: neither the last one nor their sum.
    EXPECT_EQ(parsed.inputTokens, 120);
    EXPECT_EQ(parsed.outputTokens, 7);
    EXPECT_EQ(parsed.modelName, QStringLiteral("gpt-6"));
    EXPECT_TRUE(parsed.isDone);
    EXPECT_FALSE(parsed.lastHadToolUse);

    const QString seconds = write(QStringLiteral("ts.jsonl"), R"({"type":"user","text":"Go","ts":1800000000})");
    EXPECT_EQ(parseCopilotEvents(seconds).lastUserMessageTime, QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC));
    // A log that cannot be opened gives the empty result rather than an error.
    EXPECT_EQ(parseCopilotEvents(tempHome.path(QStringLiteral("missing.jsonl"))), CopilotParseResult{});
}

TEST_F(OtherAgentSessionsTest, CopilotLogsAreFoundAsFoldersOrBareFiles)
{
    const QByteArray events = R"({"type":"user","text":"Go"})"
                              "\n";
    // In a folder the log has to be named events.jsonl, and the session takes its id and project
    // name from the folder. The folder further down that holds only other.jsonl is no session.
    write(QStringLiteral(".copilot/session-state/0123456789abcdef-folder/events.jsonl"), events);
    write(QStringLiteral(".copilot/session-state/bare.jsonl"), events);
    write(QStringLiteral(".copilot/session-state/empty-folder/other.jsonl"), events);
    write(QStringLiteral(".copilot/session-state/notes.txt"), events);
    // Well-formed, but without any message, so it yields no record.
    write(QStringLiteral(".copilot/session-state/silent.jsonl"), R"({"type":"start"})");
    QStringList found;
    for (const ConversationInfo& info : readCopilotConversations(now.addSecs(-7200), now)) {
        found << info.sessionId;
        // With no working folder in the log, the project is named after the folder or the bare
        // file, extension included.
        EXPECT_EQ(info.projectName, info.sessionFile.contains("bare") ? "bare.jsonl" : "0123456789abcdef-folder");
        EXPECT_EQ(info.projectPath, QString());
        EXPECT_FALSE(info.branchName);
    }
    found.sort();
    // Ids are the first eight characters of those names, which for bare.jsonl reaches into the
    // extension.
    EXPECT_EQ(found, (QStringList{"01234567", "bare.jso"}));
}

// ── Factory Droid ─────────────────────────────────────────────────────────────────────────

TEST_F(OtherAgentSessionsTest, DroidStateFollowsTheParseTheAgeAndTheDroidProcess)
{
    using namespace claude_fixture;
    struct Case {
        const char* name;
        QByteArray transcript;
        int age;
        bool droidRuns;
        SessionState state;
        const char* lastMsgType;
    };
    const QByteArray streaming = line(prompt(QStringLiteral("Go"))) + line(assistant({text(QStringLiteral("Hm"))}, {}));
    const QByteArray finished = line(prompt(QStringLiteral("Go"))) + line(reply(QStringLiteral("Done")));
    const QByteArray asked = line(prompt(QStringLiteral("Go")));
    // An unfinished reply is active at 20 s, completed at 45 s and idle at 660 s, while a finished
    // one turns idle between 599 s and 601 s. The last two cases differ only in the running
    // process: it alone keeps a prompt two minutes old active. Without it the state is completed,
    // yet the last message type stays "working".
    const Case cases[] = {
        {"streaming 20 s ago", streaming, 20, false, SessionState::active, "working"},
        {"streaming 45 s ago", streaming, 45, false, SessionState::completed, "done"},
        {"streaming 11 min ago", streaming, 660, false, SessionState::idle, "done"},
        {"finished 599 s ago", finished, 599, false, SessionState::completed, "done"},
        {"finished 601 s ago", finished, 601, false, SessionState::idle, "done"},
        {"prompt 30 s ago", asked, 30, false, SessionState::active, "working"},
        {"prompt 2 min ago, droid runs", asked, 120, true, SessionState::active, "working"},
        {"prompt 2 min ago, no droid", asked, 120, false, SessionState::completed, "working"},
    };
    pid_t pid = 100;
    for (int i = 0; i < int(std::size(cases)); ++i) {
        SCOPED_TRACE(cases[i].name);
        resetCachesForTesting();
        // Moves the process table's clock on, so that a listing taken in one round is not reused
        // in the next, where the droid may have come or gone.
        steady += std::chrono::seconds(10);
        if (cases[i].droidRuns)
            tree.add(FakeProcess(++pid, QStringLiteral("droid")));
        QDir(tempHome.path(QStringLiteral(".factory"))).removeRecursively();
        write(QStringLiteral(".factory/projects/-nowhere-app/1234567890abcdef.jsonl"), cases[i].transcript,
              cases[i].age);
        const QList<ConversationInfo> records = readDroidConversations(now.addSecs(-7200), now);
        // Removed before the assertion below, which leaves the test when it fails, and before the
        // next round, which expects no droid.
        if (cases[i].droidRuns)
            tree.remove(pid);
        ASSERT_EQ(records.size(), 1);
        EXPECT_EQ(records[0].state, cases[i].state);
        EXPECT_EQ(records[0].lastMsgType, QLatin1String(cases[i].lastMsgType));
        EXPECT_EQ(records[0].sessionId, QStringLiteral("12345678"));
        EXPECT_EQ(records[0].agentType, AgentType::droid);
    }
}

TEST_F(OtherAgentSessionsTest, DroidWithoutWorkingFolderDecodesItsFolderAndSkipsOthers)
{
    // No "cwd" here, so the project path has to be worked out from the folder name, each hyphen
    // read as a slash: -nowhere-tool becomes /nowhere/tool.
    const QByteArray noCwd = R"({"type":"user","message":{"role":"user","content":"Go"}})"
                             "\n";
    write(QStringLiteral(".factory/projects/-nowhere-tool/abc.jsonl"), noCwd);
    write(QStringLiteral(".factory/projects/-nowhere-tool/abc.txt"), noCwd);
    // Lies directly under projects, not in a project's folder, and is passed over.
    write(QStringLiteral(".factory/projects/stray.jsonl"), noCwd);
    // Exactly as old as the cut-off used below. A log must be strictly newer to be listed, so this
    // one is left out.
    const QString atCutoff = write(QStringLiteral(".factory/projects/-nowhere-tool/old.jsonl"), noCwd, 100);
    const QList<ConversationInfo> records = readDroidConversations(now.addSecs(-100), now);
    ASSERT_EQ(records.size(), 1) << atCutoff.toStdString();
    EXPECT_EQ(records[0].sessionId, QStringLiteral("abc"));
    EXPECT_EQ(records[0].projectPath, QStringLiteral("/nowhere/tool"));
    EXPECT_EQ(records[0].lastUserMessage, QStringLiteral("Go"));
}

// ── Every reader ──────────────────────────────────────────────────────────────────────────

// A session keeps of its prompt what the views and the mirror show, however long the prompt: a
// prompt of megabytes would otherwise stay in its record for as long as the session is listed.
// The Copilot and Droid logs are read from tail windows of some 500 kB, so their prompts are as
// long as those allow.
TEST_F(OtherAgentSessionsTest, EveryReaderKeepsTheFirstCharactersOfALongPrompt)
{
    // 1,048,576 characters of two bytes each in UTF-8, which makes two megabytes. With such a
    // character, a cut counted in bytes would give another text than one counted in characters.
    const QString twoMegabytes = QStringLiteral("é").repeated(1 << 20);
    // 200,000 characters are 400,000 bytes, which leaves room in the window for the rest of the
    // line.
    const QString fourHundredKilobytes = twoMegabytes.left(200'000);
    const QString expected = twoMegabytes.left(200);
    struct Case {
        const char* reader;
        std::function<QList<ConversationInfo>()> read;
    };
    // The day folder follows `now` in local time, while the date in the file name is fixed.
    const QString codexDay = codexSessionsDirectory() + now.toLocalTime().date().toString(QStringLiteral("/yyyy/MM/dd"));
    rollout::writeFile(codexDay + QStringLiteral("/rollout-2025-01-15T10-30-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl"),
                       rollout::sessionMeta(QStringLiteral("/home/dev/project"), QStringLiteral("codex_cli_rs"))
                           + rollout::userMessage(twoMegabytes));
    write(QStringLiteral(".copilot/session-state/s.jsonl"),
          QJsonDocument(QJsonObject{{"type", "user_message"}, {"text", fourHundredKilobytes}}).toJson(QJsonDocument::Compact)
              + "\n");
    write(QStringLiteral(".factory/projects/-home-dev-project/1234567890abcdef.jsonl"),
          claude_fixture::line(claude_fixture::prompt(fourHundredKilobytes)));
    // Gemini is not among them; its cut to 200 characters is checked with its other texts above.
    const Case cases[] = {
        {"Codex", [&] { return readCodexConversations(now.addSecs(-7200), true, {}, now); }},
        {"Copilot", [&] { return readCopilotConversations(now.addSecs(-7200), now); }},
        {"Droid", [&] { return readDroidConversations(now.addSecs(-7200), now); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reader);
        const QList<ConversationInfo> records = c.read();
        // Each reader finds just its own log, though all three lie in the same home.
        ASSERT_EQ(records.size(), 1);
        EXPECT_EQ(records[0].lastUserMessage, expected);
    }
}
