/*
 * Replays recorded Claude and Codex sessions through the readers and compares the records and
 * turns with what each run is known to contain. A test copies recordings into the temporary home
 * at the place the reader searches, dates them shortly before a fixed now, and then reads them.
 * The caches are shared by the whole process, so they are emptied around each test and between the
 * runs of a table. The last test instead keeps them filled on purpose, and compares warm passes
 * with cold ones.
 */
#include "transcripts/ConversationReader.h"
#include "platform/Paths.h"
#include "transcripts/FileCache.h"
#include "transcripts/FolderChangeJournal.h"

#include "CodexRolloutFixtures.h"
#include "support/FakeClock.h"
#include "support/FakeProcTree.h"
#include "support/Recordings.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace ConversationReader;

// What every recorded run must show: the record of the session and its turns, read the way the
// app reads them, against what the agent wrote.

namespace {

// One recorded run and the answers it must give. The turns count also serves as the number
// expected on the last turn, so numbering starts at 1.
struct Expected {
    const char* run;
    SessionState state;
    const char* lastMsgType;
    const char* prompt;
    QDateTime promptTime;
    const char* reply;
    int turns;
    QList<bool> toolErrors;  ///< the error flag of each tool result, in order
};

// Builds a UTC time in December 2026. The day defaults to 13, and rows recorded on another day
// pass it last: at(3, 45, 47, 940, 20) is 03:45:47.940 on the 20th.
QDateTime at(int hour, int minute, int second, int ms, int day = 13)
{
    return QDateTime(QDate(2026, 12, day), QTime(hour, minute, second, ms), Qt::UTC);
}

// Flattens the results of all turns into one list, in block order. A tool_result without an
// is_error field counts as false, because toBool falls back to false; three good calls followed by
// a failed one give {false, false, false, true}.
QList<bool> toolErrorsOf(const QList<ConversationTurnData>& turns)
{
    QList<bool> errors;
    for (const ConversationTurnData& turn : turns)
        for (const QJsonObject& block : turn.blocks)
            if (block.value("type").toString() == QLatin1String("tool_result"))
                errors << block.value("is_error").toBool();
    return errors;
}

// Resets the caches on both sides of a test, so that none starts with entries from an earlier one
// or leaves its own behind.
class RecordedRunsTest : public TempHomeTest {
protected:
    void SetUp() override { resetCachesForTesting(); }
    void TearDown() override { resetCachesForTesting(); }

    // Checks the turn list against the row. The emptiness test matters because EXPECT_EQ doesn't
    // stop the function, and constLast must not be called on an empty list.
    void expectTurns(const QList<ConversationTurnData>& turns, const Expected& run)
    {
        EXPECT_EQ(turns.size(), run.turns) << run.run;
        if (!turns.isEmpty()) {
            EXPECT_EQ(turns.constLast().userMessage, QString::fromUtf8(run.prompt)) << run.run;
            EXPECT_EQ(turns.constLast().turnNumber, run.turns) << run.run;
        }
        EXPECT_EQ(toolErrorsOf(turns), run.toolErrors) << run.run;
    }

    // Checks the fields that both agents' records share. Prompt and reply are decoded as UTF-8,
    // and the prompt time has to match to the millisecond.
    void expectRecord(const ConversationInfo& record, const Expected& run)
    {
        EXPECT_EQ(record.state, run.state) << run.run;
        EXPECT_EQ(record.lastMsgType, QLatin1String(run.lastMsgType)) << run.run;
        EXPECT_EQ(record.lastUserMessage, QString::fromUtf8(run.prompt)) << run.run;
        EXPECT_EQ(record.lastUserMessageTime, run.promptTime) << run.run;
        EXPECT_EQ(record.lastAssistantMessage, QString::fromUtf8(run.reply)) << run.run;
    }

    // Whole seconds, so that file dates set from it compare exactly.
    QDateTime now = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
};

TEST_F(RecordedRunsTest, ClaudeRuns)
{
    // Each row pairs the session id, which is the transcript's file name, with its expectations,
    // whose run name is the recording's folder. The interrupted and the refused run both still end
    // as completed and done, with one failed tool result.
    const std::pair<const char*, Expected> runs[] = {
        {"fc179327-4626-4200-9cca-6f8cb8524db0",
         {"claude-print", SessionState::completed, "done", "Create hello.txt and notes.md, then check does-not-exist.txt",
          at(18, 27, 5, 729), "Done: hello.txt and notes.md are in place.", 1, {false, false, false, true}}},
        {"22924636-fa97-44e6-a966-4436db9fafe9",
         {"claude-tui", SessionState::completed, "done", "Create hello.txt and notes.md", at(18, 27, 16, 606),
          "Created hello.txt and notes.md.", 1, {false, false}}},
        {"8afa5a2a-a067-42f6-86d9-b08a30ee876e",
         {"claude-subagent", SessionState::completed, "done", "Count the files using a subagent", at(18, 27, 11, 875),
          "The subagent reports 0 files in the project.", 1, {false}}},
        {"98051275-cd1d-4e04-b92e-ea4b20dc516b",
         {"claude-interrupt", SessionState::completed, "done", "Create hello.txt and notes.md, then check does-not-exist.txt",
          at(22, 46, 27, 108), "Running a long command.", 1, {true}}},
        {"59e57e9a-de6a-4dad-85db-78adb8b75082",
         {"claude-tui-deny", SessionState::completed, "done", "Create hello.txt and notes.md, then check does-not-exist.txt",
          at(22, 46, 57, 532), "I'll create hello.txt.", 1, {true}}},
        {"7cb93317-8351-4b39-a3a2-b19747d86cbc",
         {"claude-tui-2.1.353", SessionState::completed, "done", "Create hello.txt and notes.md", at(3, 45, 47, 940, 20),
          "Created hello.txt and notes.md.", 1, {false, false}}},
    };
    auto clock = std::make_shared<FakeClock>(now);
    for (const auto& [session, run] : runs) {
        resetCachesForTesting();
        const QString name = QLatin1String(session) + QStringLiteral(".jsonl");
        QFile source(agentRecording(QLatin1String(run.run) + QStringLiteral("/transcripts/-home-dev-project/") + name));
        ASSERT_TRUE(source.open(QIODevice::ReadOnly)) << run.run;
        // Keeps the recorded project folder and file name, since the candidate below refers to the
        // copy by both.
        const QString path = tempHome.write(QStringLiteral(".claude/projects/-home-dev-project/") + name, source.readAll());
        setModified(path, now.addSecs(-40));

        // The fields are filled by position. The date repeats the one just set on the file, so
        // candidate and disk agree.
        const ClaudeSessionCandidate candidate{
            QStringLiteral("-home-dev-project"), claudeProjectsDirectory() + QStringLiteral("/-home-dev-project"),
            name,                                path,
            now.addSecs(-40),                    QStringLiteral("/home/dev/project"),
            QStringLiteral("/home/dev/project"), QStringLiteral("project")};
        const ConversationInfo record = buildClaudeConversation(candidate, clock);
        expectRecord(record, run);
        // Holds for claude-subagent too, although parseClaudeMessages counts 1 for that same
        // transcript in ClaudeSubAgentFinishedInItsOwnFile: the finished session's record comes
        // out at 0.
        EXPECT_EQ(record.subagentCount, 0) << run.run;
        expectTurns(parseClaudeTurns(path, 10), run);
    }
}

// Both runs end in a failed tool result and the same interruption text. They differ in the
// result's ran flag, true when the command had started and false when it was refused, and in the
// reason on the closing block.
TEST_F(RecordedRunsTest, ClaudeInterruptAndRefusalAreToldApart)
{
    struct Case {
        const char* run;
        const char* session;
        bool ran;
        const char* reason;
    };
    const Case cases[] = {
        {"claude-interrupt", "98051275-cd1d-4e04-b92e-ea4b20dc516b", true, "interrupted"},
        {"claude-tui-deny", "59e57e9a-de6a-4dad-85db-78adb8b75082", false, "refused"},
    };
    for (const Case& c : cases) {
        resetCachesForTesting();
        const QList<ConversationTurnData> turns = parseClaudeTurns(
            agentRecording(QLatin1String(c.run) + QStringLiteral("/transcripts/-home-dev-project/")
                           + QLatin1String(c.session) + QStringLiteral(".jsonl")),
            10);
        ASSERT_EQ(turns.size(), 1) << c.run;
        const QList<QJsonObject>& blocks = turns[0].blocks;
        const auto result = std::find_if(blocks.cbegin(), blocks.cend(), [](const QJsonObject& block) {
            return block.value("type").toString() == QLatin1String("tool_result");
        });
        // Has to stop the test here, because the next line dereferences the iterator.
        ASSERT_NE(result, blocks.cend()) << c.run;
        // Compares JSON values and not booleans, so a missing ran key fails even where false is
        // expected.
        EXPECT_EQ(result->value("ran"), QJsonValue(c.ran)) << c.run;
        EXPECT_EQ(blocks.constLast().value("text").toString(), "[Request interrupted by user for tool use]") << c.run;
        EXPECT_EQ(blocks.constLast().value("reason").toString(), QLatin1String(c.reason)) << c.run;
        EXPECT_EQ(std::count_if(blocks.cbegin(), blocks.cend(),
                                [](const QJsonObject& block) { return block.value("type").toString() == "user"; }),
                  1)
            << c.run;
    }
}

// The parent transcript alone shows that one subagent was started; whether it still runs is asked
// of readClaudeSubAgents, which gets the project folder and session id and finds the agent's own
// files from there.
TEST_F(RecordedRunsTest, ClaudeSubAgentFinishedInItsOwnFile)
{
    const QString session = QStringLiteral("8afa5a2a-a067-42f6-86d9-b08a30ee876e");
    const QString relative = QStringLiteral("/transcripts/-home-dev-project/") + session;
    const QString project = QStringLiteral(".claude/projects/-home-dev-project/");
    // The three files keep their recorded layout: the transcript beside a folder named after the
    // session, with the agent's transcript and its meta file inside.
    for (const QString& file : {QStringLiteral(".jsonl"), QStringLiteral("/subagents/agent-ab104e702db58af40.jsonl"),
                                QStringLiteral("/subagents/agent-ab104e702db58af40.meta.json")}) {
        QFile source(agentRecording(QStringLiteral("claude-subagent") + relative + file));
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        // Dated only five seconds back, so the agent has to be seen as finished even though its
        // files are fresh.
        setModified(tempHome.write(project + session + file, source.readAll()), now.addSecs(-5));
    }
    auto clock = std::make_shared<FakeClock>(now);
    EXPECT_EQ(parseClaudeMessages(tempHome.path(project + session + QStringLiteral(".jsonl"))).subagentCount, 1);
    const QList<SubAgentInfo> agents = readClaudeSubAgents(tempHome.path(project), session, std::nullopt, clock);
    ASSERT_EQ(agents.size(), 1);
    EXPECT_FALSE(agents[0].isRunning);
}

TEST_F(RecordedRunsTest, CodexRuns)
{
    // An empty process tree replaces the machine's own, so sessions running on the test host can't
    // alter the answers. It is declared before the scope object that refers to it and therefore
    // outlives it.
    FakeProcTree tree;
    ScopedSystemProcessTable system{tree};
    // Unlike the Claude rows, the interrupted and the denied run expect cancelled as their last
    // message type, while their state is still completed.
    const Expected runs[] = {
        {"codex-exec", SessionState::completed, "done", "Create hello.txt, then check does-not-exist.txt",
         at(18, 27, 44, 654), "Done: hello.txt is in place (and does-not-exist.txt really does not exist).", 1,
         {false, true}},
        {"codex-tui", SessionState::completed, "done", "Create hello.txt", at(18, 27, 48, 776),
         "Created hello.txt containing hello.", 1, {false}},
        {"codex-app-server", SessionState::completed, "done", "Create hello.txt", at(18, 28, 7, 795),
         "Created hello.txt containing hello.", 1, {false}},
        {"codex-interrupt", SessionState::completed, "cancelled", "Create hello.txt, then check does-not-exist.txt",
         at(22, 47, 33, 336), "Running a long command.", 1, {true}},
        {"codex-tui-deny", SessionState::completed, "cancelled", "Create hello.txt, then check does-not-exist.txt",
         at(22, 47, 54, 75), "I'll create hello.txt.", 1, {true}},
        {"codex-tui-0.177.3", SessionState::completed, "done", "Create hello.txt", at(3, 46, 40, 947, 20),
         "Created hello.txt containing hello.", 1, {false}},
    };
    // Rollouts are filed by date, so each copy goes under the local date of now and not the day it
    // was recorded. For 13 December 2026 the path ends in /2026/12/13.
    const QString day = codexSessionsDirectory() + now.toLocalTime().date().toString(QStringLiteral("/yyyy/MM/dd"));
    for (const Expected& run : runs) {
        resetCachesForTesting();
        // Removes the previous run's rollout; otherwise the search below would find two sessions
        // where exactly one is required.
        QDir(codexSessionsDirectory()).removeRecursively();
        const QDir folder(QStringLiteral(VESTIBROOK_CODEX_ROLLOUTS "/") + QLatin1String(run.run));
        const QStringList files = folder.entryList({QStringLiteral("rollout-*.jsonl")}, QDir::Files);
        ASSERT_EQ(files.size(), 1) << run.run;
        QFile source(folder.filePath(files.first()));
        ASSERT_TRUE(source.open(QIODevice::ReadOnly)) << run.run;
        const QString path = day + QLatin1Char('/') + files.first();
        rollout::writeFile(path, source.readAll());
        setModified(path, now.addSecs(-40));

        // The window reaches back 600 seconds, so a file dated 40 seconds before now lies well
        // inside it.
        const QList<ConversationInfo> found = readCodexConversations(now.addSecs(-600), true, {}, now);
        ASSERT_EQ(found.size(), 1) << run.run;
        expectRecord(found.first(), run);
        // Applies to the denied run as well: once the request has been answered, no permission id
        // may remain on the record.
        EXPECT_EQ(found.first().permissionRequestId, std::nullopt) << run.run;
        expectTurns(parseCodexTurns(path, 10, true, std::nullopt), run);
    }
}

// Puts one recording of each agent side by side and requires the same project path and name from
// both readers. The name expected is dev_project, the last two folders of /home/dev/project joined
// by an underscore.
TEST_F(RecordedRunsTest, OneFolderGetsOneProjectNameWhicheverAgentRanThere)
{
    FakeProcTree tree;
    ScopedSystemProcessTable system{tree};
    const QString claudeName = QStringLiteral("22924636-fa97-44e6-a966-4436db9fafe9.jsonl");
    QFile claude(agentRecording(QStringLiteral("claude-tui/transcripts/-home-dev-project/") + claudeName));
    ASSERT_TRUE(claude.open(QIODevice::ReadOnly));
    setModified(tempHome.write(QStringLiteral(".claude/projects/-home-dev-project/") + claudeName, claude.readAll()),
                         now.addSecs(-40));
    const QDir codex(QStringLiteral(VESTIBROOK_CODEX_ROLLOUTS "/codex-tui"));
    // With no match, value(0) gives an empty name, and the test then stops at the open below
    // instead of failing inside first().
    const QString rolloutName = codex.entryList({QStringLiteral("rollout-*.jsonl")}, QDir::Files).value(0);
    QFile rolloutFile(codex.filePath(rolloutName));
    ASSERT_TRUE(rolloutFile.open(QIODevice::ReadOnly));
    const QString rolloutPath = codexSessionsDirectory()
                                + now.toLocalTime().date().toString(QStringLiteral("/yyyy/MM/dd/")) + rolloutName;
    rollout::writeFile(rolloutPath, rolloutFile.readAll());
    setModified(rolloutPath, now.addSecs(-40));

    const auto claudeRecords = readRecentClaudeConversations(now.addSecs(-600), std::make_shared<FakeClock>(now));
    const QList<ConversationInfo> codexRecords = readCodexConversations(now.addSecs(-600), true, {}, now);
    // Tests that there is a result before asking its size, since the Claude reader can return
    // none.
    ASSERT_TRUE(claudeRecords && claudeRecords->size() == 1);
    ASSERT_EQ(codexRecords.size(), 1);
    EXPECT_EQ(claudeRecords->first().projectPath, codexRecords.first().projectPath);
    EXPECT_EQ(codexRecords.first().projectName, claudeRecords->first().projectName);
    EXPECT_EQ(codexRecords.first().projectName, QStringLiteral("dev_project"));
}

// The caches change what a pass costs, never what it answers: a warm pass whose caches are too
// small to hold one pass's entries, before and after the files grow, gives the cold pass's records.
TEST_F(RecordedRunsTest, WarmPassesAnswerAsColdOnesWhileTheCachesEvict)
{
    FakeProcTree tree;
    ScopedSystemProcessTable system{tree};
    // Filled with the Claude transcripts first and the rollouts after them, so first() and last()
    // later stand for one file of each agent.
    QStringList transcripts;
    const QDir recordings(agentRecording(QString()));
    for (const QString& run : recordings.entryList({QStringLiteral("claude-*")}, QDir::Dirs)) {
        const QDir folder(recordings.filePath(run + QStringLiteral("/transcripts/-home-dev-project")));
        for (const QString& name : folder.entryList({QStringLiteral("*.jsonl")}, QDir::Files)) {
            QFile source(folder.filePath(name));
            ASSERT_TRUE(source.open(QIODevice::ReadOnly));
            transcripts << tempHome.write(QStringLiteral(".claude/projects/-home-dev-project/") + name, source.readAll());
        }
    }
    const QString day = codexSessionsDirectory() + now.toLocalTime().date().toString(QStringLiteral("/yyyy/MM/dd/"));
    for (const char* run :
         {"codex-exec", "codex-tui", "codex-app-server", "codex-interrupt", "codex-tui-deny", "codex-tui-0.177.3"}) {
        const QDir folder(QStringLiteral(VESTIBROOK_CODEX_ROLLOUTS "/") + QLatin1String(run));
        const QString name = folder.entryList({QStringLiteral("rollout-*.jsonl")}, QDir::Files).value(0);
        QFile source(folder.filePath(name));
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        transcripts << day + name;
        rollout::writeFile(transcripts.last(), source.readAll());
    }
    ASSERT_GE(transcripts.size(), 12);  // every recorded run, each Claude one with at least one transcript
    // Gives every file its own date, one second apart: the first is 40 seconds old, the twelfth
    // 51. No order by date can then hinge on a tie.
    for (qsizetype i = 0; i < transcripts.size(); ++i)
        setModified(transcripts[i], now.addSecs(-40 - i));

    // Without a watcher each pass asks the disk; with one, only what it reported is read again.
    auto& journal = FolderChangeJournal::shared();
    // The folders a watcher would cover. chopped(1) drops the trailing slash of day, so the name
    // equals the folder part that reportWrite cuts from a rollout's path.
    const QStringList folders{claudeProjectsDirectory(), claudeProjectsDirectory() + QStringLiteral("/-home-dev-project"),
                              day.chopped(1)};
    // Splits at the last slash: /a/b/c.jsonl is reported as folder /a/b and file c.jsonl.
    const auto reportWrite = [&](const QString& path) {
        journal.fileChanged(path.section(QLatin1Char('/'), 0, -2), path.section(QLatin1Char('/'), -1));
    };
    // Reads the whole report as it stands now, or gives an empty array if it can't be opened.
    const auto codexDebugReport = [] {
        QFile file(Paths::runtimeFile(QStringLiteral("vestibrook-codex-debug.log")).value_or(QString()));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    // The second round starts from the files as the first one left them, already grown once, which
    // is why each round takes a cold pass of its own to compare with.
    for (const bool watched : {false, true}) {
        SCOPED_TRACE(watched ? "watched" : "unwatched");
        journal.clear();
        if (watched)
            for (const QString& folder : folders)
                journal.startedWatching(folder);
        auto clock = std::make_shared<FakeClock>(now);
        // Holds the clock by reference, so every pass after the advance below sees the later time,
        // the second cold one included.
        const auto pass = [&] { return readRecentConversations(120, 100, 100, clock); };
        const auto coldPass = [&] {
            resetCachesForTesting();
            return pass();
        };
        // Limits the caches to 1024 bytes for the length of a block; leaving the block sets the
        // limit back to 0, under which the other passes run.
        struct SmallCaches {
            SmallCaches() { ConversationReader::detail::setFileCacheByteLimitForTesting(1024); }
            ~SmallCaches() { ConversationReader::detail::setFileCacheByteLimitForTesting(0); }
        };

        const QList<ConversationInfo> cold = coldPass();
        // Keeps the comparisons below from succeeding on empty or nearly empty lists.
        ASSERT_GE(cold.size(), 8);
        {
            // The first pass starts with what the cold pass stored, the second with what was left
            // after a pass under the small limit.
            SmallCaches small;
            EXPECT_EQ(pass(), cold);
            EXPECT_EQ(pass(), cold);
        }
        EXPECT_EQ(pass(), cold);  // and with caches large enough to keep everything

        // A new prompt in one Claude transcript and one rollout.
        // A prompt of its own per round, so the grown files answer otherwise than before.
        const QByteArray prompt = watched ? "One more thing, watched" : "One more thing";
        rollout::append(transcripts.first(),
                        R"({"type":"user","message":{"role":"user","content":")" + prompt
                            + R"("},"timestamp":"2026-12-13T23:00:00.000Z","cwd":"/home/dev/project","sessionId":"x"})"
                              "\n");
        rollout::append(transcripts.last(),
                        R"({"timestamp":"2026-12-13T23:00:00.000Z","type":"event_msg","payload":{"type":"user_message","message":")"
                            + prompt + R"("}})"
                                       "\n");
        // Appending stamps a file with the real time, which may be later than the fake clock's, so
        // both are set back to five seconds before now. In the second round they already had this
        // date, and only the content has changed.
        setModified(transcripts.first(), now.addSecs(-5));
        setModified(transcripts.last(), now.addSecs(-5));
        // With a watcher in place an unreported write would go unnoticed, so both files are
        // reported once their content and date are final.
        if (watched) {
            reportWrite(transcripts.first());
            reportWrite(transcripts.last());
        }
        clock->advance(std::chrono::seconds(20));  // the next refresh, past the file-date reuse
        QList<ConversationInfo> warm;
        {
            SmallCaches small;
            warm = pass();
        }
        // The warm pass rewrote only the grown rollout's line of the Codex report.
        const QByteArray warmReport = codexDebugReport();
        // The newline belongs to the search: without it, the first round's prompt would also match
        // as the beginning of the second's.
        EXPECT_TRUE(warmReport.contains(QByteArray(" user=" + prompt + "\n"))) << warmReport.toStdString();
        const QList<ConversationInfo> grown = coldPass();
        EXPECT_EQ(warm, grown);
        // Shows that the appended prompts reached the records. Without this check, warm and cold
        // could agree simply because neither had noticed the change.
        EXPECT_NE(grown, cold);
        EXPECT_EQ(warmReport, codexDebugReport());
    }
    // The journal is shared by the process, so the watched folders must not stay registered for
    // later tests.
    journal.clear();
}

}  // namespace
