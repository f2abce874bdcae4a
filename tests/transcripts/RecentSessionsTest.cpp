#include "ClaudeTranscriptFixtures.h"
#include "CodexRolloutFixtures.h"
#include "TranscriptTestSupport.h"
#include "platform/Defaults.h"
#include "platform/Paths.h"
#include "support/FakeProcTree.h"
#include "support/FileOpenRecorder.h"
#include "support/TempHome.h"
#include "support/TestFiles.h"
#include "transcripts/Caches.h"
#include "transcripts/ConversationInfo.h"
#include "transcripts/ProjectIdentity.h"
#include "transcripts/RecentConversations.h"
#include "transcripts/TranscriptListing.h"

#include "support/FakeClock.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/FolderChangeJournal.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <sys/stat.h>

using namespace ConversationReader;

namespace {

// The same entry, stamped at `when`.
QJsonObject stamped(QJsonObject entry, const QDateTime& when)
{
    entry.insert(QStringLiteral("timestamp"), when.toUTC().toString(Qt::ISODateWithMs));
    return entry;
}

QString iso(const QDateTime& when)
{
    return when.toUTC().toString(Qt::ISODateWithMs);
}

ConversationInfo record(const QString& id, SessionState state)
{
    return {.sessionId = id, .state = state};
}

QStringList ids(const QList<ConversationInfo>& records)
{
    QStringList out;
    for (const ConversationInfo& info : records)
        out << info.sessionId;
    return out;
}

class RecentSessionsTest : public TempHomeTest {
protected:
    void SetUp() override { resetCachesForTesting(); }
    void TearDown() override { resetCachesForTesting(); }

    QString write(const QString& relative, const QByteArray& bytes, int age)
    {
        const QString path = tempHome.write(relative, bytes);
        setModified(path, now.addSecs(-age));
        return path;
    }

    // The watcher's journal vouches for every folder of the home until the guard goes.
    [[nodiscard]] auto watchEveryFolder() const
    {
        FolderChangeJournal& journal = FolderChangeJournal::shared();
        QDirIterator folders(tempHome.home(), QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                             QDirIterator::Subdirectories);
        while (folders.hasNext())
            journal.startedWatching(folders.next());
        return qScopeGuard([&journal] { journal.clear(); });
    }

    void claude(const QString& id, const QByteArray& bytes, int age)
    {
        write(QStringLiteral(".claude/projects/-home-dev-app/") + id + QStringLiteral(".jsonl"), bytes, age);
    }

    void codex(const QString& uuid, const QByteArray& bytes, int age)
    {
        codexIn(now.addSecs(-age).toLocalTime().date(), uuid, bytes, age);
    }

    // A rollout kept in the folder of `day`, whatever its age.
    QString codexIn(const QDate& day, const QString& uuid, const QByteArray& bytes, int age)
    {
        return write(QStringLiteral(".codex/sessions/") + day.toString(QStringLiteral("yyyy/MM/dd"))
                         + QStringLiteral("/rollout-2026-12-13T10-30-00-") + uuid + QStringLiteral(".jsonl"),
                     bytes, age);
    }

    QByteArray codexTurn(const QString& originator, int age, bool finished) const
    {
        QByteArray bytes = rollout::sessionMeta(QStringLiteral("/work/app"), originator) + rollout::taskStarted("t1")
            + rollout::userMessage(QStringLiteral("Refactor"), iso(now.addSecs(-age)));
        if (finished)
            bytes += rollout::agentMessage(QStringLiteral("Done")) + rollout::taskComplete("t1");
        return bytes;
    }

    QByteArray runtimeFile(const QString& name) const
    {
        QFile file(Paths::runtimeFile(name).value_or(QString()));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Whole seconds, so that file dates set from it compare exactly.
    QDateTime now = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
    FakeProcTree tree;
    ScopedSystemProcessTable system{tree, [] { return std::chrono::steady_clock::time_point{}; }};
};

}  // namespace

// ── Trims ─────────────────────────────────────────────────────────────────────────────────

TEST(SessionLimitsTest, PerAgentTrimKeepsEveryLiveSessionThenTheFirstOthers)
{
    using S = SessionState;
    const QList<ConversationInfo> list{record("o1", S::idle),     record("l1", S::active),    record("o2", S::completed),
                                       record("l2", S::permission), record("l1", S::idle), record("o3", S::idle),
                                       record("l3", S::compacting)};
    EXPECT_EQ(ids(limitAgentSessions(list, 5)), (QStringList{"l1", "l2", "l3", "o1", "o2"}));
    // The idle record of a live id never takes a place of its own.
    EXPECT_EQ(ids(limitAgentSessions(list, 6)), (QStringList{"l1", "l2", "l3", "o1", "o2", "o3"}));
    EXPECT_EQ(ids(limitAgentSessions(list, 2)), (QStringList{"l1", "l2", "l3"}));
    EXPECT_EQ(ids(limitAgentSessions(list, 0)), ids(list));
}

TEST(SessionLimitsTest, HistoryCutMatchesBySessionIdAndNeverDropsLiveSessions)
{
    using S = SessionState;
    const QList<ConversationInfo> list{record("o1", S::idle), record("l1", S::active), record("o2", S::completed),
                                       record("o1", S::idle), record("o3", S::idle),   record("l1", S::idle)};
    // Two records of one id stay or go together.
    EXPECT_EQ(ids(applySessionHistoryLimit(list, 3)), (QStringList{"o1", "l1", "o2", "o1", "l1"}));
    EXPECT_EQ(ids(applySessionHistoryLimit(list, 1)), (QStringList{"l1", "l1"}));
    EXPECT_EQ(ids(applySessionHistoryLimit(list, 0)), ids(list));

    QList<ConversationInfo> live;
    for (int i = 0; i < 25; ++i)
        live << record(QString::number(i), S::active);
    EXPECT_EQ(applySessionHistoryLimit(live, 20).size(), 25);
}

TEST(SessionLimitsTest, MoreRecentlyActivePrefersTheLastPromptOverTheFileDate)
{
    const QDateTime t = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    const ConversationInfo prompted{.lastModified = t, .lastUserMessageTime = t.addSecs(100)};
    const ConversationInfo touched{.lastModified = t.addSecs(50)};
    EXPECT_TRUE(isMoreRecentlyActive(prompted, touched));
    EXPECT_FALSE(isMoreRecentlyActive(touched, prompted));
    EXPECT_FALSE(isMoreRecentlyActive(touched, touched));
}

// ── Gathering ─────────────────────────────────────────────────────────────────────────────

TEST_F(RecentSessionsTest, GathersEveryAgentTrimsEachAndCutsToTheHistorySize)
{
    using namespace claude_fixture;
    Defaults::suite(QStringLiteral("com.vestibrook.settings"))->set(QStringLiteral("sessionHistoryCount"), 6);

    claude(QStringLiteral("claude-live"), line(stamped(prompt(QStringLiteral("Fix it")), now.addSecs(-5))), 5);
    claude(QStringLiteral("claude-old"),
           lines({stamped(prompt(QStringLiteral("Old")), now.addSecs(-1200)),
                  stamped(reply(QStringLiteral("Fixed")), now.addSecs(-1200))}),
           1200);
    // Outside the two-hour window.
    claude(QStringLiteral("claude-ancient"), line(stamped(prompt(QStringLiteral("x")), now.addSecs(-9000))), 9000);

    codex(uuid(1), codexTurn(QStringLiteral("codex-tui"), 10, false), 10);
    codex(uuid(2), codexTurn(QStringLiteral("codex-tui"), 700, true), 700);
    codex(uuid(3), codexTurn(QStringLiteral("codex-tui"), 800, true), 800);
    codex(uuid(4), codexTurn(QStringLiteral("codex-tui"), 900, true), 900);
    // A program's own session: never shown.
    codex(uuid(5), codexTurn(QStringLiteral("codex_exec"), 20, false), 20);

    const QByteArray chat = R"({"sessionId":"gem1live-0000","messages":[{"type":"user","content":"Plan"},)"
                            R"({"type":"model","content":[{"text":"Planning"}]}]})";
    write(QStringLiteral(".gemini/tmp/webapp/chats/session-1.json"), chat, 30);
    write(QStringLiteral(".gemini/tmp/webapp/chats/session-2.json"),
          QByteArray(chat).replace("gem1live", "gem2old0"), 1000);
    write(QStringLiteral(".gemini/tmp/webapp/chats/session-3.json"),
          QByteArray(chat).replace("gem1live", "gem3old0"), 1100);

    const QByteArray events = R"({"type":"session_start","cwd":"/work/copilot-app"})"
                              "\n"
                              R"({"type":"user","text":"Add tests","ts":)"
        + QByteArray::number(now.addSecs(-400).toSecsSinceEpoch())
        + "}\n"
          R"({"type":"assistant","content":[{"type":"text","text":"Added"}]})"
          "\n";
    write(QStringLiteral(".copilot/session-state/cop1abcd-1111-2222/events.jsonl"), events, 400);

    write(QStringLiteral(".factory/projects/-work-droid-app/droid123456.jsonl"),
          line(stamped(prompt(QStringLiteral("Ship")), now.addSecs(-15))), 15);

    const QList<ConversationInfo> gathered = readRecentConversations(120, std::nullopt, 2);
    // Four live sessions, then the two newest others; the third and fourth Codex sessions, the
    // old Gemini chats and the old Claude session are cut.
    EXPECT_EQ(agentsAndIds(gathered), (QStringList{"Claude:claude-live", "Codex:" + uuid(1), "Droid:droid123",
                                                   "Gemini:gem1live", "Copilot:cop1abcd", "Codex:" + uuid(2)}));
    ASSERT_EQ(gathered.size(), 6);
    EXPECT_EQ(gathered[2].state, SessionState::active);
    EXPECT_EQ(gathered[3].state, SessionState::active);
    EXPECT_EQ(gathered[4].state, SessionState::completed);
    EXPECT_EQ(gathered[4].projectPath, QStringLiteral("/work/copilot-app"));
    EXPECT_EQ(gathered[4].lastMsgType, QStringLiteral("done"));

    const QByteArray debug = runtimeFile(QStringLiteral("vestibrook-codex-debug.log"));
    EXPECT_TRUE(debug.startsWith("[ConvReader] Codex raw=5 filtered=4\n")) << debug.toStdString();
    const QByteArray line = QByteArray("  sid=") + uuid(1).toUtf8()
        + " state=active lastMsg=working lastEntryIsUser=false project=work_app path=/work/app user=Refactor\n";
    EXPECT_TRUE(debug.contains(line))
        << debug.toStdString();

    // An explicit limit overrides the setting; the live sessions still stay.
    EXPECT_EQ(readRecentConversations(120, 1, 2).size(), 4);
}

// A FIFO named like a transcript once held a reader in open() until a writer came, and the first
// session list never arrived. One lies in each agent's place, beside a real Claude session.
TEST_F(RecentSessionsTest, FifosNamedLikeTranscriptsAreLeftOutAndTheListStillComes)
{
    using namespace claude_fixture;
    claude(QStringLiteral("claude-real"), line(stamped(prompt(QStringLiteral("Fix it")), now.addSecs(-5))), 5);
    const QString day = now.toLocalTime().date().toString(QStringLiteral("yyyy/MM/dd"));
    const QStringList places{
        QStringLiteral(".claude/projects/-home-dev-app/claude-fifo.jsonl"),
        QStringLiteral(".codex/sessions/") + day + QStringLiteral("/rollout-2026-12-13T10-30-00-") + uuid(7)
            + QStringLiteral(".jsonl"),
        QStringLiteral(".copilot/session-state/s1/events.jsonl"), QStringLiteral(".copilot/session-state/s2.jsonl"),
        QStringLiteral(".factory/projects/-home-dev-app/droid-fifo.jsonl"),
        QStringLiteral(".gemini/tmp/h1/chats/session-fifo.json")};
    QStringList fifos;
    for (const QString& relative : places) {
        const QString fifo = tempHome.path(relative);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(fifo).path()));
        ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0) << relative.toStdString();
        fifos << fifo;
    }

    auto read = std::async(std::launch::async, [] { return readRecentConversations(120, std::nullopt, 5); });
    // A reader stuck in open() is let go, however often it comes back, so that the test can end.
    const auto releaseReaders = qScopeGuard([&] {
        while (read.valid() && read.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            for (const QString& fifo : std::as_const(fifos)) {
                const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0)
                    ::close(fd);
            }
        }
    });
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a reader waits on a FIFO";
    EXPECT_EQ(ids(read.get()), QStringList{QStringLiteral("claude-real")});
}

// A folder of thousands of transcripts written together once cost a record, a parse and a log
// line for each; a read takes the newest few of each folder.
TEST_F(RecentSessionsTest, AFolderOfManyTranscriptsIsReadForItsNewestOnly)
{
    const QString folder = tempHome.path(QStringLiteral(".claude/projects/-home-dev-many"));
    ASSERT_TRUE(QDir().mkpath(folder));
    for (int i = 0; i < 2'000; ++i)
        appendBytes(folder + QStringLiteral("/s%1.jsonl").arg(i), "{}\n");
    const QString newest = folder + QStringLiteral("/s7.jsonl");
    setModified(newest, now.addSecs(5));
    FileOpenRecorder opens(folder);
    const auto records = readRecentConversations(120, 10'000, 5);
    const QStringList opened = opens.take().files;
    const QSet<QString> transcripts(opened.cbegin(), opened.cend());
    EXPECT_LE(transcripts.size(), detail::kRecentTranscriptsPerFolder);
    EXPECT_TRUE(transcripts.contains(newest));
    EXPECT_LE(records.size(), detail::kRecentTranscriptsPerFolder);
}

// Sub-agent files are looked for only where the folder's listing shows a session folder.
TEST_F(RecentSessionsTest, SubAgentFilesCountForTheSessionWhoseFolderHoldsThem)
{
    using namespace claude_fixture;
    claude(QStringLiteral("with-agents"), line(stamped(prompt(QStringLiteral("Plan")), now.addSecs(-20))), 20);
    claude(QStringLiteral("alone"), line(stamped(prompt(QStringLiteral("Fix")), now.addSecs(-30))), 30);
    for (const char* agent : {"a1", "a2"})
        write(QStringLiteral(".claude/projects/-home-dev-app/with-agents/subagents/agent-%1.meta.json").arg(agent), "{}",
              20);

    QHash<QString, qint64> counts;
    for (const ConversationInfo& info : readRecentConversations(120, std::nullopt, 5))
        counts.insert(info.sessionId, info.subagentCount);
    EXPECT_EQ(counts, (QHash<QString, qint64>{{QStringLiteral("with-agents"), 2}, {QStringLiteral("alone"), 0}}));
}

// A working transcript's window already tells whether it ends interrupted: a read once opened
// it a second time for the same 500 KB to look for the interrupt text the parse had not seen.
TEST_F(RecentSessionsTest, AWorkingTranscriptIsOpenedOnceAndAnInterruptedOneStillEnds)
{
    using namespace claude_fixture;
    const QByteArray working = line(stamped(prompt(QStringLiteral("Build")), now.addSecs(-12)))
        + line(stamped(assistant({toolUse(QStringLiteral("Bash"), {{"command", "make"}})}, QStringLiteral("tool_use")),
                       now.addSecs(-10)));
    claude(QStringLiteral("working"), working, 10);
    claude(QStringLiteral("stopped"),
           working + line(stamped(prompt(QStringLiteral("[Request interrupted by user]")), now.addSecs(-8))), 8);
    FileOpenRecorder opens(tempHome.path(QStringLiteral(".claude/projects/-home-dev-app")));

    QHash<QString, ConversationInfo> byId;
    for (const ConversationInfo& info : readRecentConversations(120, std::nullopt, 5))
        byId.insert(info.sessionId, info);

    const QStringList opened = opens.take().files;
    EXPECT_EQ(opened.count(tempHome.path(QStringLiteral(".claude/projects/-home-dev-app/working.jsonl"))), 1)
        << opened.join(u' ').toStdString();
    ASSERT_TRUE(byId.contains(QStringLiteral("working")) && byId.contains(QStringLiteral("stopped")));
    EXPECT_EQ(byId.value(QStringLiteral("working")).state, SessionState::active);
    EXPECT_EQ(byId.value(QStringLiteral("stopped")).lastMsgType, QStringLiteral("done"));
}

TEST_F(RecentSessionsTest, AHomeWithoutClaudeStillShowsTheOtherAgents)
{
    codex(uuid(1), codexTurn(QStringLiteral("codex-tui"), 10, false), 10);
    codex(uuid(2), codexTurn(QStringLiteral("codex-tui"), 300, true), 300);

    const QList<ConversationInfo> gathered = readRecentConversations(120, std::nullopt, 5);
    EXPECT_EQ(agentsAndIds(gathered), (QStringList{"Codex:" + uuid(1), "Codex:" + uuid(2)}));
    EXPECT_TRUE(runtimeFile(QStringLiteral("vestibrook-codex-debug.log")).startsWith("[ConvReader] Codex raw=2 filtered=2\n"));
}

TEST_F(RecentSessionsTest, SwitchedOffAgentsAreNotRead)
{
    codex(uuid(1), codexTurn(QStringLiteral("codex-tui"), 10, false), 10);
    write(QStringLiteral(".gemini/tmp/webapp/chats/s.json"),
          R"({"messages":[{"type":"user","content":"Plan"}]})", 10);
    // A project the Gemini reader cannot name is never shown.
    write(QStringLiteral(".gemini/tmp/Gemini/chats/s.json"), R"({"messages":[{"type":"user","content":"Hi"}]})", 10);
    EXPECT_EQ(agentsAndIds(readRecentConversations(120, std::nullopt, 5)),
              (QStringList{"Codex:" + uuid(1), "Gemini:s"}));

    Defaults::suite(QStringLiteral("com.vestibrook.settings"))
        ->set(QStringLiteral("agentEnabled"), QVariantMap{{"codex", false}, {"gemini", false}});
    EXPECT_TRUE(readRecentConversations(120, std::nullopt, 5).isEmpty());
}

// ── Reads kept whole ──────────────────────────────────────────────────────────────────────

// While the watcher vouches for every folder a read listed, a later read gives the same sessions
// without walking them, yet never a session that a read from scratch would show otherwise: ages
// that cross a limit (a turn gone quiet, a finished turn no longer recent) and written files
// still move what is shown, each when it happens.
TEST_F(RecentSessionsTest, AReadKeptWholeStillAgesItsSessionsAndSeesWrittenFiles)
{
    using namespace claude_fixture;
    claude(QStringLiteral("claude-done"),
           lines({stamped(prompt(QStringLiteral("Old")), now.addSecs(-595)),
                  stamped(reply(QStringLiteral("Fixed")), now.addSecs(-590))}),
           590);
    claude(QStringLiteral("claude-asked"), line(stamped(prompt(QStringLiteral("Fix it")), now.addSecs(-52))), 52);
    codex(uuid(1), codexTurn(QStringLiteral("codex-tui"), 596, true), 596);
    codex(uuid(2), codexTurn(QStringLiteral("codex-tui"), 55, false), 55);

    const auto forgetFolders = watchEveryFolder();
    const auto clock = std::make_shared<FakeClock>(now);
    const auto readKept = [&] { return readRecentConversations(120, std::nullopt, 5, clock); };
    const auto readAfresh = [&] {
        detail::resetKeptAgentSessions();
        return readRecentConversations(120, std::nullopt, 5, clock);
    };

    constexpr int kSeconds = 12;
    const QList<ConversationInfo> first = readKept();
    QList<ConversationInfo> previous = first;
    int moves = 0;
    quint64 keptWalks = 0;
    for (int second = 1; second <= kSeconds; ++second) {
        SCOPED_TRACE(second);
        clock->advance(std::chrono::seconds(1));
        const quint64 walksBefore = detail::agentSessionWalkCount();
        const QList<ConversationInfo> kept = readKept();
        keptWalks += detail::agentSessionWalkCount() - walksBefore;
        const QList<ConversationInfo> fresh = readAfresh();
        EXPECT_EQ(kept, fresh);
        moves += kept != previous ? 1 : 0;
        previous = kept;
    }
    // Every session crossed a limit on the way.
    ASSERT_EQ(previous.size(), first.size());
    for (const ConversationInfo& session : std::as_const(previous)) {
        const auto was = std::find_if(first.cbegin(), first.cend(),
                                      [&](const ConversationInfo& at) { return at.sessionId == session.sessionId; });
        ASSERT_NE(was, first.cend());
        EXPECT_NE(was->state, session.state) << session.sessionId.toStdString();
    }
    // Some seconds between the crossings were answered without a walk.
    EXPECT_GE(moves, 2);
    EXPECT_LT(keptWalks, quint64(kSeconds));

    const QString asked = tempHome.path(QStringLiteral(".claude/projects/-home-dev-app/claude-asked.jsonl"));
    const QList<ConversationInfo> before = readKept();
    QFile file(asked);
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write(line(stamped(reply(QStringLiteral("Fixed")), clock->now())));
    file.close();
    setModified(asked, clock->now());
    FolderChangeJournal::shared().fileChanged(QFileInfo(asked).path(), QFileInfo(asked).fileName());
    const QList<ConversationInfo> after = readKept();
    EXPECT_NE(after, before);
    EXPECT_EQ(after, readAfresh());
}

// A session the history limit cuts is not shown whatever its age, so ages crossing a limit there
// walk nothing again; the ages of the sessions kept still move what is shown.
TEST_F(RecentSessionsTest, AKeptReadIsWalkedAgainOnlyForTheAgesOfTheSessionsItKeeps)
{
    using namespace claude_fixture;
    // Far from a midnight, which would walk the read again on its own.
    now = QDateTime(QDate::currentDate().addDays(-1), QTime(12, 0)).toUTC();
    const auto finished = [&](const QString& id, int age) {
        claude(id,
               lines({stamped(prompt(QStringLiteral("Fix it")), now.addSecs(-age - 5)),
                      stamped(reply(QStringLiteral("Fixed")), now.addSecs(-age))}),
               age);
    };
    finished(QStringLiteral("claude-newer"), 80);
    finished(QStringLiteral("claude-new"), 100);
    finished(QStringLiteral("claude-cut"), 590);
    codex(uuid(1), codexTurn(QStringLiteral("codex-tui"), 95, true), 95);
    codex(uuid(2), codexTurn(QStringLiteral("codex-tui"), 592, true), 592);

    const auto forgetFolders = watchEveryFolder();
    const auto clock = std::make_shared<FakeClock>(now);
    const auto walksOfAKeptRead = [&](std::chrono::seconds later) {
        clock->advance(later);
        const quint64 before = detail::agentSessionWalkCount();
        const QList<ConversationInfo> kept = readRecentConversations(120, 2, 1, clock);
        const quint64 walks = detail::agentSessionWalkCount() - before;
        detail::resetKeptAgentSessions();
        EXPECT_EQ(kept, readRecentConversations(120, 2, 1, clock)) << "a read from scratch";
        return std::pair{walks, kept};
    };
    // Every session, read without keeping the read.
    const auto stateOf = [&](const QString& sessionId) {
        const QList<ConversationInfo> all = readNewestConversations(120, 100, std::nullopt, 5, clock);
        const auto found = std::find_if(all.cbegin(), all.cend(),
                                        [&](const ConversationInfo& info) { return info.sessionId == sessionId; });
        return found == all.cend() ? std::nullopt : std::optional(found->state);
    };

    const auto [firstWalks, first] = walksOfAKeptRead(std::chrono::seconds(0));
    EXPECT_EQ(firstWalks, 1u);
    EXPECT_EQ(agentsAndIds(first), (QStringList{"Claude:claude-newer", "Codex:" + uuid(1)}));
    EXPECT_EQ(stateOf(QStringLiteral("claude-cut")), SessionState::completed);
    EXPECT_EQ(stateOf(uuid(2)), SessionState::completed);

    // Both cut sessions finished ten minutes ago.
    const auto [cutCrossedWalks, cutCrossed] = walksOfAKeptRead(std::chrono::seconds(15));
    EXPECT_EQ(cutCrossedWalks, 0u);
    EXPECT_EQ(cutCrossed, first);
    EXPECT_EQ(stateOf(QStringLiteral("claude-cut")), SessionState::idle);
    EXPECT_EQ(stateOf(uuid(2)), SessionState::idle);

    // So did the shown ones.
    const auto [keptCrossedWalks, keptCrossed] = walksOfAKeptRead(std::chrono::seconds(520));
    EXPECT_EQ(keptCrossedWalks, 1u);
    ASSERT_EQ(keptCrossed.size(), 2);
    EXPECT_EQ(keptCrossed[0].state, SessionState::idle);
    EXPECT_EQ(keptCrossed[1].state, SessionState::idle);
}

// Only the project folders of the rollouts the per-agent limit keeps can change what a kept read
// gives: a checkout made in a dropped rollout's folder leaves the read kept, one in a kept
// rollout's folder shows at the next read.
TEST_F(RecentSessionsTest, AKeptReadRestsOnTheProjectFoldersOfTheRolloutsItKeeps)
{
    QStringList projects;
    for (int n = 1; n <= 6; ++n) {
        projects << tempHome.path(QStringLiteral("work/p%1").arg(n));
        ASSERT_TRUE(QDir().mkpath(projects.last()));
        const int age = 1000 + n * 10;
        codex(uuid(n),
              rollout::sessionMeta(projects.last(), QStringLiteral("codex-tui")) + rollout::taskStarted("t1")
                  + rollout::userMessage(QStringLiteral("Refactor"), iso(now.addSecs(-age)))
                  + rollout::agentMessage(QStringLiteral("Done")) + rollout::taskComplete("t1"),
              age);
    }
    ASSERT_TRUE(QDir().mkpath(tempHome.path(QStringLiteral(".claude/projects"))));
    const auto forgetFolders = watchEveryFolder();
    const auto clock = std::make_shared<FakeClock>(now);
    const auto read = [&] { return readRecentConversations(120, std::nullopt, 5, clock); };
    const QList<ConversationInfo> first = read();
    ASSERT_EQ(first.size(), 5);
    ASSERT_EQ(first.last().projectPath, projects.at(4));

    const auto checkout = [&](const QString& project) {
        ASSERT_TRUE(QDir().mkpath(project + QStringLiteral("/.git")));
        QFile head(project + QStringLiteral("/.git/HEAD"));
        ASSERT_TRUE(head.open(QIODevice::WriteOnly));
        head.write("ref: refs/heads/feature\n");
    };
    checkout(projects.at(5));
    clock->advance(std::chrono::seconds(1));
    const quint64 walksBefore = detail::agentSessionWalkCount();
    EXPECT_EQ(read(), first);
    EXPECT_EQ(detail::agentSessionWalkCount(), walksBefore) << "the dropped rollout's folder";

    checkout(projects.at(0));
    clock->advance(std::chrono::seconds(1));
    const QList<ConversationInfo> after = read();
    EXPECT_EQ(detail::agentSessionWalkCount(), walksBefore + 1);
    ASSERT_EQ(after.size(), 5);
    EXPECT_EQ(after.first().branchName, QStringLiteral("feature"));
}

// The day folders read change as now and the look-back's start pass midnight, and only then:
// in the hours after midnight, when the look-back starts the day before, a read is kept too.
TEST_F(RecentSessionsTest, AReadIsKeptAfterMidnightUntilTheLookBackLeavesTheDayBefore)
{
    using namespace claude_fixture;
    const QDateTime midnight(QDate::currentDate(), QTime(0, 0));
    now = midnight.addSecs(30 * 60).toUTC();
    claude(QStringLiteral("claude-done"), line(stamped(prompt(QStringLiteral("Old")), now.addSecs(-1000))), 1000);
    for (const QDateTime& day : {midnight.addDays(-1), midnight})
        ASSERT_TRUE(QDir().mkpath(tempHome.path(QStringLiteral(".codex/sessions/") + day.date().toString(u"yyyy/MM/dd"))));

    const auto forgetFolders = watchEveryFolder();
    const auto clock = std::make_shared<FakeClock>(now);
    const auto walksOfAReadAt = [&](const QDateTime& at) {
        clock->advance(std::chrono::milliseconds(clock->now().msecsTo(at)));
        const quint64 before = detail::agentSessionWalkCount();
        (void)readRecentConversations(120, std::nullopt, 5, clock);
        return detail::agentSessionWalkCount() - before;
    };

    EXPECT_EQ(walksOfAReadAt(now), 1u);
    EXPECT_EQ(walksOfAReadAt(now.addSecs(1)), 0u);
    (void)walksOfAReadAt(midnight.addSecs(2 * 3600 - 2).toUTC());  // its session's age passed an hour
    EXPECT_EQ(walksOfAReadAt(midnight.addSecs(2 * 3600 - 1).toUTC()), 0u);
    EXPECT_EQ(walksOfAReadAt(midnight.addSecs(2 * 3600 + 1).toUTC()), 1u) << "the day before left the look-back";
}

// A read that takes its listing from an earlier read rests on that listing: a rollout added
// after it was listed is not in the read, and so the read is not kept past the change.
TEST_F(RecentSessionsTest, AReadOverASharedListingIsWalkedAgainForAFileAddedSinceTheListing)
{
    // Midday, so both rollouts lie in the one day folder the test tells the journal of.
    now = QDateTime(QDate::currentDate().addDays(-1), QTime(12, 0)).toUTC();
    codex(uuid(1), codexTurn(QStringLiteral("codex-tui"), 1000, true), 1000);
    ASSERT_TRUE(QDir().mkpath(tempHome.path(QStringLiteral(".claude/projects"))));
    const auto forgetFolders = watchEveryFolder();
    const auto clock = std::make_shared<FakeClock>(now);
    const auto read = [&] { return readRecentConversations(120, std::nullopt, 5, clock); };
    QList<ConversationInfo> shared;
    {
        const SharedListing listing;
        EXPECT_EQ(readNewestConversations(120, 60, std::nullopt, 5, clock).size(), 1);
        codex(uuid(2), codexTurn(QStringLiteral("codex-tui"), 10, true), 10);
        const QString folder = tempHome.path(QStringLiteral(".codex/sessions/")
                                             + now.toLocalTime().date().toString(QStringLiteral("yyyy/MM/dd")));
        const QString name = QStringLiteral("rollout-2026-12-13T10-30-00-") + uuid(2) + QStringLiteral(".jsonl");
        FolderChangeJournal::shared().entryChanged(folder, name);
        FolderChangeJournal::shared().fileChanged(folder, name);
        shared = read();
    }
    EXPECT_EQ(agentsAndIds(shared), QStringList{"Codex:" + uuid(1)}) << "listed before the rollout came";

    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(agentsAndIds(read()), (QStringList{"Codex:" + uuid(2), "Codex:" + uuid(1)}));
}

// A rollout stays in the folder of the day its session began however late it is written. The
// newest list counts the rollouts of every day folder its look-back's rollouts can lie in, and
// must read those it counted, or after midnight a running session is counted among the newest
// yet never shown. Both lists find a session begun before midnight while it is written within the
// look-back, and read no rollout written before their cutoff.
enum class ListRead { newest, complete };

struct DayFolderCase {
    const char* name;
    ListRead list;
    QTime localNow;
    int folderDaysBack;
    bool heldOpen;
    int runningMinutesAgo;
    int staleMinutesAgo;
    QStringList shown;  ///< "codex" is the running rollout

    friend void PrintTo(const DayFolderCase& c, std::ostream* os) { *os << c.name; }
};

class RecentListDayFoldersTest : public RecentSessionsTest, public testing::WithParamInterface<DayFolderCase> { };

TEST_P(RecentListDayFoldersTest, ReadsTheRolloutsWrittenInTheLookBackWhicheverDayFolderHoldsThem)
{
    using namespace claude_fixture;
    const DayFolderCase& c = GetParam();
    now = QDateTime(QDate::currentDate(), c.localNow).toUTC();
    for (const int minutes : {10, 15, 20, 25}) {
        const QString id = QStringLiteral("claude-%1").arg(minutes);
        claude(id, line(stamped(prompt(QStringLiteral("Fix it")), now.addSecs(-minutes * 60))), minutes * 60);
    }
    const QDate day = now.toLocalTime().date().addDays(-c.folderDaysBack);
    const int runningAge = c.runningMinutesAgo * 60;
    const int staleAge = c.staleMinutesAgo * 60;
    const QString running = codexIn(day, uuid(1), codexTurn(QStringLiteral("codex-tui"), runningAge, false), runningAge);
    const QString stale = codexIn(day, uuid(2), codexTurn(QStringLiteral("codex-tui"), staleAge, true), staleAge);
    if (c.heldOpen)
        tree.add(FakeProcess(4242, QStringLiteral("codex")).open(running));

    FileOpenRecorder opens(tempHome.path(QStringLiteral(".codex/sessions")));
    const auto clock = std::make_shared<FakeClock>(now);
    const QList<ConversationInfo> read = c.list == ListRead::newest
                                             ? readNewestConversations(120, 3, std::nullopt, 5, clock)
                                             : readRecentConversations(120, std::nullopt, 5, clock);
    QStringList expected;
    for (const QString& id : c.shown)
        expected << (id == u"codex" ? QStringLiteral("Codex:") + uuid(1) : QStringLiteral("Claude:") + id);
    EXPECT_EQ(agentsAndIds(read), expected);
    const QStringList opened = opens.take().files;
    EXPECT_EQ(opened.contains(running), c.shown.contains(QStringLiteral("codex")));
    EXPECT_FALSE(opened.contains(stale)) << "written before the cutoff: not read";
}

INSTANTIATE_TEST_SUITE_P(
    RecentSessions, RecentListDayFoldersTest,
    testing::Values(
        // The newest three: the rollout of 5 minutes ago and two Claude transcripts; the rollout of
        // 50 minutes ago is older than the newest files.
        DayFolderCase{"NewestHalfAnHourAfterMidnightInTheDayBeforesFolder", ListRead::newest, QTime(0, 30), 1, false,
                      5, 50, {"codex", "claude-10", "claude-15"}},
        DayFolderCase{"NewestAtMiddayInTodaysFolder", ListRead::newest, QTime(12, 0), 0, false, 5, 50,
                      {"codex", "claude-10", "claude-15"}},
        DayFolderCase{"NewestOnceTheLookBackStartsTodayInTheDayBeforesFolder", ListRead::newest, QTime(2, 30), 1,
                      false, 5, 50, {"codex", "claude-10", "claude-15"}},
        DayFolderCase{"NewestOnceTheLookBackStartsTodayTwoDaysBack", ListRead::newest, QTime(2, 30), 2, false, 5, 50,
                      {"claude-10", "claude-15", "claude-20"}},
        // Beyond the folders dated, so not counted; read for the Codex holding it.
        DayFolderCase{"NewestOnceTheLookBackStartsTodayTwoDaysBackHeldOpen", ListRead::newest, QTime(2, 30), 2, true,
                      5, 50, {"codex", "claude-10", "claude-15", "claude-20"}},
        // Now 02:30: the running rollout was written at 01:45, the stale one at 00:10, before the
        // look-back's start.
        DayFolderCase{"CompleteOnceTheLookBackStartsTodayInTheDayBeforesFolder", ListRead::complete, QTime(2, 30), 1,
                      false, 45, 140, {"claude-10", "claude-15", "claude-20", "claude-25", "codex"}},
        DayFolderCase{"CompleteOnceTheLookBackStartsTodayTwoDaysBack", ListRead::complete, QTime(2, 30), 2, false, 45,
                      140, {"claude-10", "claude-15", "claude-20", "claude-25"}},
        DayFolderCase{"CompleteOnceTheLookBackStartsTodayTwoDaysBackHeldOpen", ListRead::complete, QTime(2, 30), 2,
                      true, 45, 140, {"claude-10", "claude-15", "claude-20", "claude-25", "codex"}}),
    [](const testing::TestParamInfo<DayFolderCase>& info) { return std::string(info.param.name); });

// A project's name rests on its folder: while the folder stays, a kept read asks nothing of the
// checkout again; a checkout made there names the session at the next read.
TEST_F(RecentSessionsTest, AReadKeptWholeSeesACheckoutMadeInItsProjectFolder)
{
    using namespace claude_fixture;
    const QString project = tempHome.path(QStringLiteral("work/app"));
    ASSERT_TRUE(QDir().mkpath(project));
    QJsonObject asked = stamped(prompt(QStringLiteral("Fix it")), now.addSecs(-1000));
    asked.insert(QStringLiteral("cwd"), project);
    write(QStringLiteral(".claude/projects/") + encodeProjectPath(project) + QStringLiteral("/claude-asked.jsonl"),
          line(asked), 1000);
    // The read lists Codex's day folders of its look-back too.
    for (const int age : {0, 7200})
        ASSERT_TRUE(QDir().mkpath(tempHome.path(QStringLiteral(".codex/sessions/")
                                                + now.addSecs(-age).toLocalTime().date().toString(u"yyyy/MM/dd"))));

    const auto forgetFolders = watchEveryFolder();
    const auto clock = std::make_shared<FakeClock>(now);
    const auto read = [&] { return readRecentConversations(120, std::nullopt, 5, clock); };

    const QList<ConversationInfo> first = read();
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(first[0].projectName, QStringLiteral("work_app"));
    clock->advance(std::chrono::seconds(1));
    const quint64 walksBefore = detail::agentSessionWalkCount();
    EXPECT_EQ(read(), first);
    EXPECT_EQ(detail::agentSessionWalkCount(), walksBefore);

    tempHome.write(QStringLiteral("work/app/.git/HEAD"), "ref: refs/heads/main\n");
    tempHome.write(QStringLiteral("work/app/.git/config"),
                   "[remote \"origin\"]\n\turl = git@example.com:dev/renamed.git\n");
    clock->advance(std::chrono::seconds(1));
    const QList<ConversationInfo> after = read();
    ASSERT_EQ(after.size(), 1);
    EXPECT_EQ(after[0].projectName, QStringLiteral("renamed"));
    EXPECT_EQ(after[0].branchName, QStringLiteral("main"));
}
