/*
 * Checks how Codex rollout files on disk become session records. The fixture writes rollouts under
 * a temporary home, dates them relative to a fixed `now` and puts fake processes behind the
 * question of which files are open; a read then takes a cutoff, a switch for open files, a filter
 * and the clock that ages are judged by. Files and processes must be in place before the read, and
 * caches are cleared between tests because their content outlives a single read. Later tests send
 * recorded sessions down the same path.
 */
#include "CodexRolloutFixtures.h"
#include "TranscriptTestSupport.h"
#include "support/FakeProcTree.h"
#include "support/TempHome.h"
#include "transcripts/Caches.h"
#include "transcripts/ConversationInfo.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QDir>

#include <tuple>

#include <gtest/gtest.h>

using namespace ConversationReader;
using namespace rollout;

namespace {

const QString kRecordings = QStringLiteral(VESTIBROOK_CODEX_ROLLOUTS);

class CodexSessionsTest : public TempHomeTest {
protected:
    // Tests reuse the same session UUIDs, so a record or an open-files answer cached by one test
    // could otherwise be served to the next.
    void SetUp() override { resetCachesForTesting(); }
    void TearDown() override { resetCachesForTesting(); }

    // Day folders go by the local date, so the conversion to local time matters near midnight:
    // 00:30 local on 15 January 2025 gives `/2025/01/15` even where UTC still says the 14th.
    static QString dayFolder(const QDateTime& when)
    {
        return codexSessionsDirectory() + when.toLocalTime().date().toString(QStringLiteral("/yyyy/MM/dd"));
    }

    static QString rolloutName(const QString& uuid)
    {
        return QStringLiteral("rollout-2025-01-15T10-30-00-") + uuid + QStringLiteral(".jsonl");
    }

    /// Writes a rollout into the day folder of `now` and dates it `age` seconds back.
    QString writeRollout(const QString& uuid, const QByteArray& bytes, int age = 10)
    {
        // The folder is that of `now` whatever the age, so a rollout dated before midnight still
        // lies where a recent cutoff looks.
        const QString path = dayFolder(now) + QLatin1Char('/') + rolloutName(uuid);
        writeFile(path, bytes);
        setModified(path, now.addSecs(-age));
        return path;
    }

    /// A Codex process holding `path` open.
    void holdOpen(const QString& path)
    {
        // Each held file gets a process of its own, so a test can end one by PID without closing
        // the others; after the call that PID is `nextPid - 1`.
        tree.add(FakeProcess(nextPid, QStringLiteral("codex")).open(path));
        ++nextPid;
    }

    /// The records of one session, by the UUID its file name ends in.
    static QList<ConversationInfo> recordsOf(const QList<ConversationInfo>& all, const QString& uuid)
    {
        // Returns a list because one session can yield several records, one per pending request; a
        // size check on it also catches a rollout listed twice.
        QList<ConversationInfo> found;
        for (const ConversationInfo& info : all)
            if (info.sessionId == uuid)
                found.append(info);
        return found;
    }

    // Whole seconds, so that file dates set from it compare exactly.
    QDateTime now = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
    // Members are built in this order and destroyed in reverse, so the tree and `steady` must stay
    // above `system`, which takes the tree and reads `steady` through its lambda.
    FakeProcTree tree;
    std::chrono::steady_clock::time_point steady{};
    ScopedSystemProcessTable system{tree, [this] { return steady; }};
    pid_t nextPid = 100;
};

// kWorking must stay first: objects in one source file are initialised in order of definition, and
// the other two copy it.
const QByteArray kWorking = sessionMeta("/work/app", "codex-tui") + taskStarted("t1") + userMessage("Refactor");
const QByteArray kFinished = kWorking + agentMessage("Refactored") + taskComplete("t1");
const QByteArray kAborted = kWorking + turnAborted("t1");

// An unfinished turn is active while its file is fresh or held open, and idle otherwise. An ended
// turn is completed until ten minutes have passed and then idle, and holding the file open does
// not change that: the aborted case at 601 s is idle despite its open file.
TEST_F(CodexSessionsTest, StateFollowsTheTurnItsAgeAndWhetherCodexHoldsTheFile)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        int age;
        bool open;
        SessionState state;
        const char* lastMsgType;
    };
    const Case cases[] = {
        {"working, just written", kWorking, 10, false, SessionState::active, "working"},
        {"working, quiet for 30 minutes", kWorking, 1800, false, SessionState::idle, "working"},
        {"working, quiet but held open", kWorking, 1800, true, SessionState::active, "working"},
        {"finished 599 s ago", kFinished, 599, false, SessionState::completed, "done"},
        {"finished 601 s ago", kFinished, 601, false, SessionState::idle, "done"},
        {"aborted, just written", kAborted, 10, false, SessionState::completed, "cancelled"},
        {"aborted, held open", kAborted, 10, true, SessionState::completed, "cancelled"},
        {"aborted 601 s ago, held open", kAborted, 601, true, SessionState::idle, "cancelled"},
    };
    for (int i = 0; i < int(std::size(cases)); ++i) {
        const QString path = writeRollout(uuid(i), cases[i].bytes, cases[i].age);
        if (cases[i].open)
            holdOpen(path);
    }
    const QList<ConversationInfo> all = readCodexConversations(now.addSecs(-7200), true, {}, now);
    EXPECT_EQ(all.size(), int(std::size(cases)));
    for (int i = 0; i < int(std::size(cases)); ++i) {
        const auto records = recordsOf(all, uuid(i));
        ASSERT_EQ(records.size(), 1) << cases[i].name;
        EXPECT_EQ(records[0].state, cases[i].state) << cases[i].name;
        EXPECT_EQ(records[0].lastMsgType, QLatin1String(cases[i].lastMsgType)) << cases[i].name;
    }
}

// A pass over rollouts that did not change builds no record again, yet a state that ages with
// the clock or follows the running Codex still moves.
TEST_F(CodexSessionsTest, UnchangedRolloutsAreRebuiltOnlyWhenWhatTheyShowMoves)
{
    // Ten seconds short of the ten-minute limit: 595 s old at the second pass and 605 s at the
    // third, where it turns idle.
    writeRollout(uuid(1), kFinished, 590);
    holdOpen(writeRollout(uuid(2), kWorking, 1800));
    // Moves the cutoff and the clock together by `later` seconds. The build counter is read before
    // and after, so the difference is the work of this pass; value(0) gives a default record if a
    // session is missing.
    const auto pass = [&](int later) {
        const quint64 before = detail::builtRecordCount();
        const QDateTime at = now.addSecs(later);
        const QList<ConversationInfo> all = readCodexConversations(at.addSecs(-7200), true, {}, at);
        return std::tuple(detail::builtRecordCount() - before, recordsOf(all, uuid(1)).value(0).state,
                          recordsOf(all, uuid(2)).value(0).state);
    };
    using S = SessionState;
    EXPECT_EQ(pass(0), std::tuple(2u, S::completed, S::active));
    EXPECT_EQ(pass(5), std::tuple(0u, S::completed, S::active));
    // Finished more than ten minutes ago: idle from now on.
    EXPECT_EQ(pass(15), std::tuple(1u, S::idle, S::active));
    // Codex let go of the quiet rollout (its open files are asked again after a few seconds).
    tree.remove(nextPid - 1);
    // Ten seconds on the fake steady clock outlast the 5 s an open-files answer stands for;
    // without this step the ended process would still seem to hold the rollout.
    steady += std::chrono::seconds(10);
    // One build, for the released rollout going from active to idle; the finished one was already
    // idle, and by the last pass neither has anything left to change.
    EXPECT_EQ(pass(30), std::tuple(1u, S::idle, S::idle));
    EXPECT_EQ(pass(40), std::tuple(0u, S::idle, S::idle));
}

TEST_F(CodexSessionsTest, OpenRolloutsAreFoundBeyondTheCutoff)
{
    const QString open = writeRollout(uuid(1), kWorking, 1800);
    writeRollout(uuid(2), kWorking, 1800);
    writeRollout(uuid(3), kWorking, 60);
    holdOpen(open);
    // Held open but quiet for more than an hour: no longer counts.
    holdOpen(writeRollout(uuid(4), kWorking, 4000));

    // uuid(1) comes back because a process holds it and uuid(3) because it is newer than the 600 s
    // cutoff. uuid(4) is held too, but at 4000 s it is past the hour for which an open file
    // counts.
    const QDateTime since = now.addSecs(-600);
    QList<ConversationInfo> found = readCodexConversations(since, true, {}, now);
    ASSERT_EQ(found.size(), 2);
    EXPECT_EQ(recordsOf(found, uuid(1)).value(0).state, SessionState::active);
    EXPECT_EQ(recordsOf(found, uuid(3)).size(), 1);

    // With the second argument false, open files play no part, so uuid(1) drops out and the recent
    // rollout remains.
    found = readCodexConversations(since, false, {}, now);
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].sessionId, uuid(3));
}

// Codex's open files are named by their resolved paths, which differ from the listed ones when
// the Codex folder is reached through a symbolic link.
TEST_F(CodexSessionsTest, ARolloutHeldOpenUnderALinkedFolderIsListedOnce)
{
    // The real folder sits elsewhere and `.codex` is a link to it. The link must exist before the
    // first rollout is written, or the write would create a real `.codex` folder in its place and
    // the link could not be made.
    const QString elsewhere = tempHome.path(QStringLiteral("disk/.codex"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_TRUE(QFile::link(elsewhere, tempHome.path(QStringLiteral(".codex"))));
    const QString listed = writeRollout(uuid(1), kWorking, 1800);
    writeRollout(uuid(2), kWorking, 60);
    // The process reports the resolved path, under `disk/.codex`, while the listing finds the same
    // file under `.codex`. canonicalFilePath needs an existing file, so this follows the write.
    holdOpen(QFileInfo(listed).canonicalFilePath());

    const QList<ConversationInfo> found = readCodexConversations(now.addSecs(-600), true, {}, now);
    ASSERT_EQ(found.size(), 2);
    ASSERT_EQ(recordsOf(found, uuid(1)).size(), 1);
    EXPECT_EQ(recordsOf(found, uuid(1))[0].sessionFile, listed);
    EXPECT_EQ(recordsOf(found, uuid(1))[0].state, SessionState::active);
    EXPECT_EQ(recordsOf(found, uuid(2)).size(), 1);
}

TEST_F(CodexSessionsTest, EveryPendingRequestGetsItsOwnRecord)
{
    writeRollout(uuid(1), kWorking + functionCall("c1", "curl x", true, QStringLiteral("Needs network"))
                              + functionCall("c2", "make", true));
    const QList<ConversationInfo> records = readCodexConversations(now.addSecs(-600), false, {}, now);
    // One rollout gives two records here, with the same session ID and in the order of the calls,
    // so the session ID alone does not identify a record.
    ASSERT_EQ(records.size(), 2);
    for (const ConversationInfo& record : records) {
        EXPECT_EQ(record.state, SessionState::permission);
        EXPECT_EQ(record.permissionTool, QStringLiteral("Bash"));
        EXPECT_EQ(record.sessionId, uuid(1));
    }
    EXPECT_EQ(records[0].permissionRequestId, QStringLiteral("c1"));
    EXPECT_EQ(records[0].permissionDescription, QStringLiteral("Needs network\n$ curl x"));
    EXPECT_EQ(records[1].permissionRequestId, QStringLiteral("c2"));
    EXPECT_EQ(records[1].permissionDescription, QStringLiteral("make"));

    // Apart from the request the two records are the same.
    ConversationInfo second = records[1];
    // Copying the two request fields leaves the final comparison to cover the remaining fields, so
    // none has to be listed here.
    second.permissionRequestId = records[0].permissionRequestId;
    second.permissionDescription = records[0].permissionDescription;
    EXPECT_EQ(second, records[0]);
}

TEST_F(CodexSessionsTest, SubAgentRolloutShowsWithItsParentEvenBeforeItSpeaks)
{
    const QString parentId = uuid(1);
    // A sub-agent names its parent deep in the `source` field of its session metadata, under
    // `subagent` and `thread_spawn`; that is where codexParentSessionId comes from.
    const QJsonObject spawn{{"subagent", QJsonObject{{"thread_spawn", QJsonObject{{"parent_thread_id", parentId},
                                                                                  {"agent_nickname", "scout"},
                                                                                  {"agent_role", "explorer"}}}}}};
    writeRollout(parentId, kWorking + agentMessage("Spawning a helper"));
    // No message from the user or the agent yet. Having a parent is what keeps this rollout in the
    // list: uuid(3) below is as empty, has no parent and is left out.
    writeRollout(uuid(2), sessionMeta("/work/app", "codex_exec", {{"source", spawn}}) + taskStarted("t1"));
    // An empty top-level rollout has nothing to show yet.
    writeRollout(uuid(3), sessionMeta("/work/app", "codex-tui") + taskStarted("t1"));

    const QList<ConversationInfo> found = readCodexConversations(now.addSecs(-600), false, {}, now);
    ASSERT_EQ(found.size(), 2);
    const ConversationInfo parent = recordsOf(found, parentId).value(0);
    const ConversationInfo child = recordsOf(found, uuid(2)).value(0);
    EXPECT_EQ(parent.codexParentSessionId, std::nullopt);
    EXPECT_EQ(parent.lastAssistantMessage, QStringLiteral("Spawning a helper"));
    EXPECT_EQ(child.codexParentSessionId, parentId);
    EXPECT_EQ(child.lastUserMessage, std::nullopt);
    EXPECT_EQ(child.lastAssistantMessage, std::nullopt);
    // Started by a program, but the gathering keeps sub-agents for their parent.
    EXPECT_TRUE(child.isProgrammaticallySpawned);
}

TEST_F(CodexSessionsTest, OnlyOriginatorsOtherThanTheTerminalInterfaceCountAsProgrammatic)
{
    writeRollout(uuid(1), sessionMeta("/work/app", "codex-tui") + userMessage("a"));
    writeRollout(uuid(2), sessionMeta("/work/app", "codex_exec") + userMessage("b"));
    // No session metadata at all: the session then counts as not programmatic, and its project
    // falls back to the name `Codex` with an empty path.
    writeRollout(uuid(3), userMessage("c"));
    const QList<ConversationInfo> found = readCodexConversations(now.addSecs(-600), false, {}, now);
    EXPECT_FALSE(recordsOf(found, uuid(1)).value(0).isProgrammaticallySpawned);
    EXPECT_TRUE(recordsOf(found, uuid(2)).value(0).isProgrammaticallySpawned);
    EXPECT_EQ(recordsOf(found, uuid(2)).value(0).originator, QStringLiteral("codex_exec"));
    EXPECT_FALSE(recordsOf(found, uuid(3)).value(0).isProgrammaticallySpawned);
    EXPECT_EQ(recordsOf(found, uuid(3)).value(0).projectName, QStringLiteral("Codex"));
    EXPECT_EQ(recordsOf(found, uuid(3)).value(0).projectPath, QString());
}

TEST_F(CodexSessionsTest, FilterSeesPathDateAndMetadata)
{
    const QString kept = writeRollout(uuid(1), kWorking);
    writeRollout(uuid(2), sessionMeta("/elsewhere", "codex-tui") + userMessage("x"));
    QStringList seen;
    // The filter's answer decides whether a record comes back. It notes each path before
    // answering, so the count at the end includes the rejected rollout: two paths seen, one record
    // returned.
    const auto onlyApp = [&](const QString& path, const QDateTime& modified, const CodexSessionMeta& meta) {
        seen.append(path);
        EXPECT_EQ(modified, QFileInfo(path).lastModified());
        return meta.cwd == QStringLiteral("/work/app");
    };
    const QList<ConversationInfo> found = readCodexConversations(now.addSecs(-600), false, onlyApp, now);
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].sessionFile, kept);
    EXPECT_EQ(seen.size(), 2);
}

TEST_F(CodexSessionsTest, DistantPastLooksThroughEveryDayFolder)
{
    // These files keep the time of writing as their date, so by age they would pass a ten-minute
    // cutoff. The last read still finds none, because its day folders run from the cutoff's day to
    // today and the old ones are not looked at.
    writeFile(codexSessionsDirectory() + QStringLiteral("/2023/05/01/") + rolloutName(uuid(1)), kWorking);
    writeFile(codexSessionsDirectory() + QStringLiteral("/2024/12/31/") + rolloutName(uuid(2)), kWorking);
    writeFile(codexSessionsDirectory() + QStringLiteral("/2024/notes.txt"), "not a month");
    writeFile(codexSessionsDirectory() + QStringLiteral("/2024/12/31/notes.json"), "{}");

    QStringList folders = allCodexDayDirectories();
    folders.sort();
    EXPECT_EQ(folders, (QStringList{codexSessionsDirectory() + QStringLiteral("/2023/05/01"),
                                    codexSessionsDirectory() + QStringLiteral("/2024/12/31")}));
    EXPECT_EQ(readCodexConversations(QDateTime(), false, {}, now).size(), 2);
    EXPECT_EQ(readCodexConversations(QDateTime::fromSecsSinceEpoch(0), false, {}, now).size(), 2);
    EXPECT_TRUE(readCodexConversations(now.addSecs(-600), false, {}, now).isEmpty());
}

TEST_F(CodexSessionsTest, DayFoldersCoverAtMostFourteenDaysPlusTheOpenFiles)
{
    const QString root = codexSessionsDirectory();
    const QDateTime halfPastMidnight(QDate(2025, 1, 15), QTime(0, 30), Qt::LocalTime);
    // One file from a day outside the range and one from a day inside it: the first adds its
    // folder, the second must not make the 15th appear twice.
    const QSet<QString> open{root + QStringLiteral("/2025/01/02/a.jsonl"), root + QStringLiteral("/2025/01/15/b.jsonl")};

    EXPECT_EQ(codexDayDirectories(halfPastMidnight.addSecs(-7200), halfPastMidnight, open),
              (QStringList{root + QStringLiteral("/2025/01/02"), root + QStringLiteral("/2025/01/14"),
                           root + QStringLiteral("/2025/01/15")}));

    // The cap counts forward from the cutoff's day: twenty days back is 26 December, and fourteen
    // folders from there end on 8 January, short of the 15th.
    const QStringList twentyDays = codexDayDirectories(halfPastMidnight.addDays(-20), halfPastMidnight, {});
    ASSERT_EQ(twentyDays.size(), 14);
    EXPECT_EQ(twentyDays.first(), root + QStringLiteral("/2024/12/26"));
    EXPECT_EQ(twentyDays.last(), root + QStringLiteral("/2025/01/08"));

    EXPECT_EQ(codexDayDirectories(halfPastMidnight, halfPastMidnight.addDays(-1), open),
              (QStringList{root + QStringLiteral("/2025/01/02"), root + QStringLiteral("/2025/01/15")}));
}

TEST_F(CodexSessionsTest, SessionIdIsTheUuidOfTheFileName)
{
    // Split at its dashes, a full name has six pieces up to the end of the timestamp and then five
    // for the UUID, so eleven are needed to find it.
    const QString uuid = QStringLiteral("0197a1b2-c3d4-e5f6-a7b8-c9d0e1f2a3b4");
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("rollout-2025-01-15T10-30-00-") + uuid + QStringLiteral(".jsonl"), uuid},
        // Pieces past the UUID are not part of it.
        {QStringLiteral("rollout-2025-01-15T10-30-00-") + uuid + QStringLiteral("-copy.jsonl"), uuid},
        {QStringLiteral("rollout-2025-01-15T10-30-00-") + uuid, uuid},
        // Too few pieces: the name's first 8 characters.
        {QStringLiteral("rollout-2025-01-15T10-30-00-0197a1b2-c3d4.jsonl"), QStringLiteral("rollout-")},
        {QStringLiteral("abc.jsonl"), QStringLiteral("abc.json")},
        {QStringLiteral("x.jsonl"), QStringLiteral("x.jsonl")},
    };
    for (const auto& [fileName, id] : cases)
        EXPECT_EQ(codexSessionIdFromFileName(fileName), id) << fileName.toStdString();
}

TEST_F(CodexSessionsTest, ProjectNameComesFromGitThenTheFolder)
{
    EXPECT_EQ(codexProjectName(std::nullopt), QStringLiteral("Codex"));
    EXPECT_EQ(codexProjectName(QString()), QStringLiteral("Codex"));
    // No Git data here, so the last two parts of the path are joined with an underscore, which
    // tells apart projects whose folders share a name.
    EXPECT_EQ(codexProjectName(tempHome.path(QStringLiteral("tools/widget"))), QStringLiteral("tools_widget"));

    const QString checkout = tempHome.path(QStringLiteral("src/checkout"));
    writeFile(checkout + QStringLiteral("/.git/config"),
              "[remote \"origin\"]\n\turl = git@example.com:me/widget-repo.git\n");
    writeFile(checkout + QStringLiteral("/.git/HEAD"), "ref: refs/heads/feature\n");
    EXPECT_EQ(codexProjectName(checkout + QStringLiteral("/sub")), QStringLiteral("widget-repo"));

    writeRollout(uuid(1), sessionMeta(checkout, "codex-tui") + userMessage("hi"));
    const ConversationInfo record = readCodexConversations(now.addSecs(-600), false, {}, now).value(0);
    EXPECT_EQ(record.projectName, QStringLiteral("widget-repo"));
    EXPECT_EQ(record.branchName, QStringLiteral("feature"));
    EXPECT_FALSE(record.isWorktree);
}

TEST_F(CodexSessionsTest, OpenFilesOfProcessesWhoseNameBeginsWithTheName)
{
    // The name is matched as a prefix, so `codex-helper` counts and `node` does not, and the
    // socket entry is left out because it is not a file path.
    tree.add(FakeProcess(10, QStringLiteral("codex")).open(QStringLiteral("/home/a/.codex/sessions/x.jsonl"))
                 .open(QStringLiteral("socket:[123]")));
    tree.add(FakeProcess(11, QStringLiteral("codex-helper")).open(QStringLiteral("/home/a/y.log")));
    tree.add(FakeProcess(12, QStringLiteral("node")).open(QStringLiteral("/home/a/z.log")));
    const QSet<QString> expected{QStringLiteral("/home/a/.codex/sessions/x.jsonl"), QStringLiteral("/home/a/y.log")};
    EXPECT_EQ(openFilesOfProcess(QStringLiteral("codex"), now), expected);

    // Answers stand for 5 s, then the processes are asked again.
    tree.remove(11);
    // Four seconds on, the removed helper is still reported from the remembered answer; at six
    // seconds the processes are asked afresh and its file is gone.
    steady += std::chrono::seconds(4);
    EXPECT_EQ(openFilesOfProcess(QStringLiteral("codex"), now.addSecs(4)), expected);
    steady += std::chrono::seconds(2);
    EXPECT_EQ(openFilesOfProcess(QStringLiteral("codex"), now.addSecs(6)),
              QSet<QString>{QStringLiteral("/home/a/.codex/sessions/x.jsonl")});
    EXPECT_TRUE(openFilesOfProcess(QStringLiteral("gemini"), now.addSecs(6)).isEmpty());
}

// ── Recorded sessions ────────────────────────────────────────────────────────────────────────

class CodexRecordingsTest : public CodexSessionsTest {
protected:
    // Reads the single rollout in a recording's folder and, on the side, sets recordedName, which
    // install() needs; it must therefore run first, as it does when passed as install()'s
    // argument.
    QByteArray recording(const QString& folder)
    {
        const QDir dir(kRecordings + QLatin1Char('/') + folder);
        const QStringList files = dir.entryList({QStringLiteral("rollout-*.jsonl")}, QDir::Files);
        EXPECT_EQ(files.size(), 1) << folder.toStdString();
        QFile file(dir.filePath(files.value(0)));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        recordedName = files.value(0);
        return file.readAll();
    }

    // Keeps the recorded file name, because the session ID is taken from it, but files it under
    // today with a recent date so that a short cutoff finds it.
    QString install(const QByteArray& bytes, int age = 30)
    {
        const QString path = dayFolder(now) + QLatin1Char('/') + recordedName;
        writeFile(path, bytes);
        setModified(path, now.addSecs(-age));
        return path;
    }

    QString recordedName;
};

/// A recorded TUI run with one approved escalated call, from one release of the agent.
struct RecordedTuiRun {
    const char* name;
    const char* folder;
    const char* threadId;
    QDateTime startedAt;
    QDateTime promptTime;
    const char* callId;
};

// GoogleTest finds this by argument-dependent lookup, so it has to live in the namespace of
// RecordedTuiRun; without it a failure would print the struct as raw bytes.
void PrintTo(const RecordedTuiRun& run, std::ostream* out)
{
    *out << run.name;
}

class CodexTuiRecordingTest : public CodexRecordingsTest, public ::testing::WithParamInterface<RecordedTuiRun> {};

TEST_P(CodexTuiRecordingTest, FinishedTerminalSession)
{
    const RecordedTuiRun& run = GetParam();
    const QString path = install(recording(QLatin1String(run.folder)));
    const QList<ConversationInfo> found = readCodexConversations(now.addSecs(-600), true, {}, now);
    ASSERT_EQ(found.size(), 1);

    // A field not named here takes its default and is expected that way. Designated initialisers
    // must follow the order in which ConversationInfo declares its members.
    const ConversationInfo expected{
        .projectName = QStringLiteral("dev_project"),
        .projectPath = QStringLiteral("/home/dev/project"),
        .lastUserMessage = QStringLiteral("Create hello.txt"),
        .lastAssistantMessage = QStringLiteral("Created hello.txt containing hello."),
        .sessionFile = path,
        .sessionId = QLatin1String(run.threadId),
        .lastModified = now.addSecs(-30),
        .state = SessionState::completed,
        .agentType = AgentType::codex,
        .lastMsgType = QStringLiteral("done"),
        .lastUserMessageTime = run.promptTime,
        .originator = QStringLiteral("codex-tui"),
        .inputTokens = 12,
        .outputTokens = 40,
        .cacheReadTokens = 0,
        .modelName = QStringLiteral("gpt-fake"),
        .contextWindowSize = 258400,
        .isProgrammaticallySpawned = false,
    };
    EXPECT_EQ(found[0], expected);

    const CodexSessionMeta meta = parseCodexSessionMeta(path);
    EXPECT_EQ(meta.fullThreadId, QLatin1String(run.threadId));
    EXPECT_EQ(meta.startedAt, run.startedAt);
    EXPECT_EQ(meta.parentSessionId, std::nullopt);
}

TEST_P(CodexTuiRecordingTest, EscalationPendingThenApproved)
{
    const QByteArray whole = recording(QLatin1String(GetParam().folder));
    // The file as it stood while the approval prompt was on screen: up to the call's usage record.
    qsizetype cut = 0;
    for (int i = 0; i < 13; ++i)
        cut = whole.indexOf('\n', cut) + 1;
    // Checks that 13 lines do reach the call. Its arguments are JSON text inside a JSON string, so
    // the closing quote stands behind a backslash in the file.
    ASSERT_TRUE(whole.left(cut).contains("\"require_escalated\\\""));
    const QString path = install(whole.left(cut), 5);

    QList<ConversationInfo> found = readCodexConversations(now.addSecs(-600), true, {}, now);
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].state, SessionState::permission);
    EXPECT_EQ(found[0].permissionTool, QStringLiteral("Bash"));
    EXPECT_EQ(found[0].permissionRequestId, QLatin1String(GetParam().callId));
    EXPECT_EQ(found[0].permissionDescription,
              QStringLiteral("Allow writing hello.txt outside the sandbox?\n$ echo hello > hello.txt && cat hello.txt"));
    EXPECT_EQ(found[0].lastAssistantMessage, QStringLiteral("I'll create hello.txt."));
    EXPECT_EQ(found[0].lastMsgType, QStringLiteral("working"));

    // Approved and finished a moment later: the growth ends the turn, so the cache is not trusted.
    append(path, whole.mid(cut));
    // Sets a date newer than the first read's, so size and modification time both differ from what
    // was cached.
    setModified(path, now.addSecs(-1));
    found = readCodexConversations(now.addSecs(-600), true, {}, now.addSecs(1));
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].state, SessionState::completed);
    EXPECT_EQ(found[0].permissionRequestId, std::nullopt);
}

const RecordedTuiRun kTuiRuns[] = {
    {"Codex0_171_0", "codex-tui", "01a270a9-35ce-76c0-ac91-358373279a67",
     QDateTime(QDate(2026, 12, 13), QTime(18, 27, 47, 282), Qt::UTC),
     QDateTime(QDate(2026, 12, 13), QTime(18, 27, 48, 776), Qt::UTC), "call_3c3c5182f21c451c"},
    {"Codex0_177_3", "codex-tui-0.177.3", "01a2918f-0834-74a2-8a85-f665299dab5e",
     QDateTime(QDate(2026, 12, 20), QTime(3, 46, 39, 812), Qt::UTC),
     QDateTime(QDate(2026, 12, 20), QTime(3, 46, 40, 947), Qt::UTC), "call_d5d8f2322df94189"},
};

INSTANTIATE_TEST_SUITE_P(Releases, CodexTuiRecordingTest, ::testing::ValuesIn(kTuiRuns),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CodexRecordingsTest, ExecAndAppServerSessionsAreProgrammatic)
{
    struct Case {
        const char* folder;
        const char* originator;
        const char* answer;
        qint64 outputTokens;
    };
    const Case cases[] = {
        {"codex-exec", "codex_exec", "Done: hello.txt is in place (and does-not-exist.txt really does not exist).", 60},
        {"codex-app-server", "peers_probe", "Created hello.txt containing hello.", 40},
    };
    for (const Case& c : cases) {
        // SetUp runs once for the whole test, so each round clears by hand: without this the first
        // recording would still lie in the day folder and the second read would return two
        // records.
        resetCachesForTesting();
        QDir(codexSessionsDirectory()).removeRecursively();
        install(recording(QString::fromLatin1(c.folder)));
        const QList<ConversationInfo> found = readCodexConversations(now.addSecs(-600), false, {}, now);
        ASSERT_EQ(found.size(), 1) << c.folder;
        EXPECT_EQ(found[0].originator, QLatin1String(c.originator)) << c.folder;
        EXPECT_TRUE(found[0].isProgrammaticallySpawned) << c.folder;
        EXPECT_EQ(found[0].lastAssistantMessage, QString::fromUtf8(c.answer)) << c.folder;
        EXPECT_EQ(found[0].state, SessionState::completed) << c.folder;
        EXPECT_EQ(found[0].outputTokens, c.outputTokens) << c.folder;
        EXPECT_TRUE(found[0].permissionRequestId == std::nullopt) << c.folder;
    }
}

}  // namespace
