/*
 * Tests which stored Claude and Codex sessions the history functions list, count and group by
 * project. The fixture writes transcript files with chosen ages into a temporary home, and the
 * tests mostly compare the answers as "Agent:id" strings, newest first. Ages are measured from one
 * `now` taken per test, so window limits and order do not depend on how long a test runs. Caches
 * are reset before and after each test, so that no lookup answers from an earlier test's home.
 */
#include "ClaudeTranscriptFixtures.h"
#include "CodexRolloutFixtures.h"
#include "TranscriptTestSupport.h"
#include "platform/Defaults.h"
#include "support/FakeProcTree.h"
#include "support/TempHome.h"
#include "transcripts/Caches.h"
#include "transcripts/ConversationInfo.h"
#include "transcripts/ProjectHistory.h"
#include "transcripts/ProjectIdentity.h"
#include "transcripts/codex/CodexRollouts.h"

#include <gtest/gtest.h>

using namespace ConversationReader;

namespace {

// Session metadata of a sub-agent that `parent` spawned.
QJsonObject metaSpawnedBy(const QString& parent)
{
    // The parent id sits under source.subagent.thread_spawn. Sessions that carry it are expected
    // to be left out of the project history and its totals, while the inventory still lists them.
    const QJsonObject spawn{{"parent_thread_id", parent}};
    const QJsonObject subagent{{"thread_spawn", spawn}};
    return {{"source", QJsonObject{{"subagent", subagent}}}};
}

class ProjectHistoryTest : public TempHomeTest {
protected:
    void SetUp() override
    {
        resetCachesForTesting();
        // A HEAD file is enough to make src/app a checkout, so src/app/web takes the project name
        // "app" too. src/application shares only the leading letters and catches matching by a
        // bare string prefix.
        tempHome.write(QStringLiteral("src/app/.git/HEAD"), "ref: refs/heads/main\n");
        QDir().mkpath(tempHome.path(QStringLiteral("src/app/web")));
        QDir().mkpath(tempHome.path(QStringLiteral("src/application")));
    }
    void TearDown() override { resetCachesForTesting(); }

    QString dir(const QString& relative) const { return tempHome.path(relative); }

    // A Claude transcript whose prompt was written `age` seconds ago, in the folder of `cwd`.
    void claude(const QString& id, const QString& cwd, int age)
    {
        QJsonObject entry = claude_fixture::prompt(QStringLiteral("Hello"));
        entry.insert(QStringLiteral("cwd"), cwd);
        entry.insert(QStringLiteral("timestamp"), now.addSecs(-age).toUTC().toString(Qt::ISODateWithMs));
        const QString path = tempHome.write(QStringLiteral(".claude/projects/") + encodeProjectPath(cwd)
                                                + QLatin1Char('/') + id + QStringLiteral(".jsonl"),
                                            claude_fixture::line(entry));
        // Has to follow the write, which leaves the current time on the file; the entry's
        // timestamp and the file's then agree on the age.
        setModified(path, now.addSecs(-age));
    }

    // A rollout last written `age` seconds ago, in the folder of the day it was begun (that day,
    // unless `begun` says).
    void codex(int n, const QString& cwd, int age, const QString& originator = QStringLiteral("codex-tui"),
               const QJsonObject& extraMeta = {}, std::optional<QDate> begun = std::nullopt)
    {
        const QDateTime at = now.addSecs(-age);
        // The folder is named by the local date while the message timestamp below is UTC, so near
        // midnight the two may show different days. The time in the file name is the same for
        // every rollout; only the folder and the id tell them apart.
        const QDate folderDay = begun.value_or(at.toLocalTime().date());
        const QString path = codexSessionsDirectory() + folderDay.toString(QStringLiteral("/yyyy/MM/dd"))
            + QStringLiteral("/rollout-2026-01-01T00-00-00-") + uuid(n) + QStringLiteral(".jsonl");
        rollout::writeFile(path, rollout::sessionMeta(cwd, originator, extraMeta)
                                     + rollout::userMessage(QStringLiteral("Go"), at.toUTC().toString(Qt::ISODateWithMs))
                                     + rollout::agentMessage(QStringLiteral("Done")) + rollout::taskComplete("t1"));
        setModified(path, at);
    }

    // Cut to whole seconds, so a time set on a file and read back can be compared for equality, as
    // the inventory test does with now.addSecs(-50).
    QDateTime now = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
    FakeProcTree tree;
    // Has to stay below `tree`, from which it is initialised, since members are built in the order
    // they are declared. The clock passed in returns the same instant on every call.
    ScopedSystemProcessTable system{tree, [] { return std::chrono::steady_clock::time_point{}; }};
};

}  // namespace

TEST_F(ProjectHistoryTest, HistoryKeepsAFewPerProjectAndAgentAndCountsTheWindow)
{
    const QString app = dir(QStringLiteral("src/app"));
    for (int i = 0; i < 8; ++i)
        claude(QStringLiteral("c%1").arg(i), app, 100 + i);
    claude(QStringLiteral("c-old"), app, 9000);
    codex(1, app, 50);
    codex(2, app, 60);
    codex(3, app, 70, QStringLiteral("codex-tui"), metaSpawnedBy(uuid(1)));

    const ProjectHistory history = projectHistoryConversations(0, now.addSecs(-3600));
    // A limit of 0 still gives the newest session of each agent; the call further down shows that
    // 2 gives two of each.
    EXPECT_EQ(agentsAndIds(history.sessions), (QStringList{"Codex:" + uuid(1), "Claude:c0"}));
    // Eight Claude sessions plus Codex 1 and 2. The limit does not lower the total; c-old, at 9000
    // s, is outside the 3600 s window, and Codex 3 is a sub-agent.
    EXPECT_EQ(history.totals.value(QStringLiteral("app")), 8 + 2);

    EXPECT_EQ(agentsAndIds(projectHistoryConversations(2, now.addSecs(-3600)).sessions),
              (QStringList{"Codex:" + uuid(1), "Codex:" + uuid(2), "Claude:c0", "Claude:c1"}));
}

TEST_F(ProjectHistoryTest, ListsKeepOneRecordPerSessionIdTheLaterOneWinning)
{
    const QString app = dir(QStringLiteral("src/app"));
    claude(uuid(1), app, 30);  // the same id as a Codex session below
    claude(QStringLiteral("c-old"), app, 9000);
    codex(1, app, 40);
    codex(2, dir(QStringLiteral("src/application")), 20);

    // Both records of uuid(1) are in the window and the Claude one is newer, 30 s against 40 s,
    // yet the Codex one is kept: recency does not decide between the agents.
    EXPECT_EQ(agentsAndIds(recentConversationsSince(now.addSecs(-3600), 10)),
              (QStringList{"Codex:" + uuid(2), "Codex:" + uuid(1)}));
    EXPECT_EQ(agentsAndIds(recentConversationsSince(now.addSecs(-3600), 1)), (QStringList{"Codex:" + uuid(2)}));
    EXPECT_EQ(agentsAndIds(allHistoryConversations()),
              (QStringList{"Codex:" + uuid(2), "Codex:" + uuid(1), "Claude:c-old"}));
    // By name: no de-duplication.
    EXPECT_EQ(agentsAndIds(projectConversationsByName(QStringLiteral("  app \n"))),
              (QStringList{"Claude:" + uuid(1), "Codex:" + uuid(1), "Claude:c-old"}));
    // A name that is blank once trimmed matches nothing, rather than every project.
    EXPECT_TRUE(projectConversationsByName(QStringLiteral("   ")).isEmpty());

    // Switching both agents off empties the list although their files are still on disk.
    Defaults::suite(QStringLiteral("com.vestibrook.settings"))
        ->set(QStringLiteral("agentEnabled"), QVariantMap{{"claude", false}, {"codex", false}});
    EXPECT_TRUE(allHistoryConversations().isEmpty());
}

// A session writes on into the folder of the day it began: one begun the day before the window's
// first day and written within the window counts; one begun two days before is not looked for.
TEST_F(ProjectHistoryTest, ARolloutBegunTheDayBeforeTheWindowStartedCountsWhileWrittenInIt)
{
    const QString app = dir(QStringLiteral("src/app"));
    const QDateTime since = now.addSecs(-3600);
    const QDate dayBefore = since.toLocalTime().date().addDays(-1);
    codex(1, app, 50, QStringLiteral("codex-tui"), {}, dayBefore);
    // Written 60 s ago, well within the hour, so only the date of its folder keeps it out.
    codex(2, app, 60, QStringLiteral("codex-tui"), {}, dayBefore.addDays(-1));

    const ProjectHistory history = projectHistoryConversations(2, since);
    EXPECT_EQ(agentsAndIds(history.sessions), QStringList{"Codex:" + uuid(1)});
    EXPECT_EQ(history.totals.value(QStringLiteral("app")), 1);
    EXPECT_EQ(agentsAndIds(recentConversationsSince(since, 10)), QStringList{"Codex:" + uuid(1)});
}

TEST_F(ProjectHistoryTest, ByPathTakesSubdirectoriesOnlyUnderTheSameProjectName)
{
    const QString app = dir(QStringLiteral("src/app"));
    codex(1, app, 10);
    codex(2, dir(QStringLiteral("src/app/web")), 20);  // named "app" by its enclosing checkout
    codex(3, dir(QStringLiteral("src/application")), 30);
    claude(QStringLiteral("c-web"), dir(QStringLiteral("src/app/web")), 40);

    // The trailing "/./" checks that the path is cleaned before it is compared.
    EXPECT_EQ(agentsAndIds(projectConversationsByPath(app + QStringLiteral("/./"), QStringLiteral("app"), {})),
              (QStringList{"Codex:" + uuid(1), "Codex:" + uuid(2), "Claude:c-web"}));
    // Under a name the sessions do not carry, only the exact path counts: those in src/app/web are
    // called "app" by their checkout, so "other" does not reach them.
    EXPECT_EQ(agentsAndIds(projectConversationsByPath(app, QStringLiteral("other"), {})),
              (QStringList{"Codex:" + uuid(1)}));

    // The backend link's normaliser, while it lives, decides what the project root is.
    const ProjectRootNormaliser toRepository = [&](const QString& path) -> std::optional<QString> {
        // The added "/" keeps src/application out, which starts with src/app but not with
        // src/app/.
        return path == app || path.startsWith(app + QLatin1Char('/')) ? std::optional(app) : std::nullopt;
    };
    EXPECT_EQ(agentsAndIds(projectConversationsByPath(app, QStringLiteral("other"), toRepository)),
              (QStringList{"Codex:" + uuid(1), "Codex:" + uuid(2), "Claude:c-web"}));
    EXPECT_TRUE(projectConversationsByPath(QString(), QStringLiteral("app"), {}).isEmpty());
}

TEST_F(ProjectHistoryTest, InventoryListsEverySessionOncePerAgentIdAndPath)
{
    const QString app = dir(QStringLiteral("src/app"));
    claude(QStringLiteral("c1"), app, 30);
    claude(QStringLiteral("c1"), dir(QStringLiteral("src/application")), 40);  // same id, other path
    codex(1, app, 50);
    // This originator is expected to be left out: five files are written here and four items come
    // back.
    codex(2, app, 60, QStringLiteral("codex_exec"));
    codex(3, app, 70, QStringLiteral("codex-tui"), metaSpawnedBy(uuid(1)));

    QList<ProjectSessionInventoryItem> items = projectSessionInventory();
    // Sorting makes the checks independent of the inventory's own order. The two c1 items end up
    // side by side, src/app before src/application.
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        return std::tie(a.sessionId, a.projectPath) < std::tie(b.sessionId, b.projectPath);
    });
    // An ASSERT, because the indexing below would run past the end of a shorter list.
    ASSERT_EQ(items.size(), 4);
    EXPECT_EQ(items[0].sessionId, uuid(1));
    EXPECT_EQ(items[0].lastModified, now.addSecs(-50));
    EXPECT_FALSE(items[0].replacedBy);
    EXPECT_EQ(items[1].sessionId, uuid(3));
    EXPECT_EQ(items[1].agentType, AgentType::codex);
    EXPECT_EQ(items[2], (ProjectSessionInventoryItem{QStringLiteral("app"), app, QStringLiteral("c1"), now.addSecs(-30),
                                                     AgentType::claude, std::nullopt}));
    EXPECT_EQ(items[3].projectPath, dir(QStringLiteral("src/application")));
}
