/*
 * Checks how the projects reported for a device are gathered from sessions, folders on disk and an
 * editor's recent list, and merged into one row per project root. Each test builds a small tree in
 * a temporary home, describes sessions in it, and passes them to collectDeviceProjectRows through
 * collect() with a fixed time. One test calls the statistics helpers directly with made-up paths.
 * The rows are then compared by path, source, counts and dates.
 */
#include "backend/DeviceProjectDiscovery.h"
#include "transcripts/Caches.h"
#include "transcripts/ProjectIdentity.h"

#include "support/TempHome.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <future>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;

namespace {

// The 250 milliseconds are there to be dropped: the expected timestamps further down end in whole
// seconds.
const QDateTime kDiscoveryNow(QDate(2026, 3, 1), QTime(12, 0, 0, 250), Qt::UTC);

class DeviceProjectDiscoveryTest : public TempHomeTest {
protected:
    // The reader's caches outlive a single test, so they are cleared on both sides; entries from
    // one temporary home must not reach the next test.
    DeviceProjectDiscoveryTest() { ConversationReader::resetCachesForTesting(); }
    ~DeviceProjectDiscoveryTest() override { ConversationReader::resetCachesForTesting(); }

    // Makes a folder and, if asked, a marker file in it. The content is "{}" even for go.mod or
    // Cargo.toml, so the tests rely on the marker's name alone.
    QString folder(const QString& relative, const char* marker = nullptr) const
    {
        QDir().mkpath(tempHome.path(relative));
        if (marker)
            tempHome.write(relative + u'/' + QLatin1String(marker), "{}");
        return tempHome.path(relative);
    }
    QString repository(const QString& relative) const
    {
        // A lone HEAD file is enough for the folder to count as a checkout, and the expected
        // branch name "main" comes from its text.
        tempHome.write(relative + QStringLiteral("/.git/HEAD"), "ref: refs/heads/main\n");
        return tempHome.path(relative);
    }
    ConversationInfo session(const QString& path, AgentType agent, int minutesAgo) const
    {
        // The session id is built from the folder's name and the age, such as "s-repo-90", so two
        // sessions in folders of the same name need different ages to stay distinct.
        return {.projectName = QDir(path).dirName(),
                .projectPath = path,
                .sessionId = QStringLiteral("s-%1-%2").arg(QDir(path).dirName()).arg(minutesAgo),
                .lastModified = kDiscoveryNow.addSecs(-60 * minutesAgo),
                .agentType = agent};
    }
    /// A Codex session whose rollout's metadata names `originator`.
    ConversationInfo codexSession(const QString& path, const QString& originator, int minutesAgo) const
    {
        ConversationInfo info = session(path, AgentType::codex, minutesAgo);
        const QJsonObject meta{{"type", "session_meta"},
                               {"payload", QJsonObject{{"id", info.sessionId}, {"cwd", path}, {"originator", originator}}}};
        // The rollout is one compact JSON object and a line end, as a line-based log needs. Its
        // path goes into sessionFile, which is how the originator can be found from the session.
        info.sessionFile = tempHome.write(".codex/sessions/2026/03/01/rollout-" + info.sessionId + ".jsonl",
                                          QJsonDocument(meta).toJson(QJsonDocument::Compact) + '\n');
        return info;
    }
    void editorRecents(const QStringList& paths) const
    {
        QJsonArray entries;
        for (const QString& path : paths)
            entries.append(QString("file://" + path));
        const QJsonObject storage{{"openedPathsList", QJsonObject{{"entries", entries}}}};
        tempHome.write(".config/Code/User/globalStorage/storage.json", QJsonDocument(storage).toJson());
    }
    /// The discovery as the sync runs it: off the main thread, where the editors' stores are read.
    static QList<DeviceProjectRow> collect(const QList<ConversationInfo>& sessions, bool includeInventory)
    {
        // launch::async forces a separate thread, where the default policy could run the call on
        // this one. get() waits for the end, so the captured references stay valid, and passes on
        // an exception.
        return std::async(std::launch::async, [&] {
                   return DeviceProjectDiscovery::collectDeviceProjectRows("acct", "desk", sessions,
                                                                           includeInventory, kDiscoveryNow);
               })
            .get();
    }
    static const DeviceProjectRow* rowFor(const QList<DeviceProjectRow>& rows, const QString& path)
    {
        // The result points into the caller's list and is valid only while that list lives
        // unchanged. It is null when the path has no row, so the tests assert on it before reading
        // fields.
        const auto it = std::find_if(rows.cbegin(), rows.cend(), [&](const auto& row) { return row.projectPath == path; });
        return it == rows.cend() ? nullptr : &*it;
    }
};

}  // namespace

TEST_F(DeviceProjectDiscoveryTest, SessionsFoldersAndEditorsEachGiveOneRowPerProjectRoot)
{
    const QString repo = repository(QStringLiteral("work/repo"));
    const QString repoSrc = folder(QStringLiteral("work/repo/src"));
    const QString tool = folder(QStringLiteral("code/tool"), "package.json");
    const QString app = folder(QStringLiteral("Developer/app"), "go.mod");
    // This folder and the next two must give no row: one has no marker, one is hidden, and one has
    // its marker two levels below Developer.
    folder(QStringLiteral("Developer/notes"));
    folder(QStringLiteral("Developer/.cache"), "package.json");
    folder(QStringLiteral("Developer/group/deep"), "Cargo.toml");
    folder(QStringLiteral(".superset/projects/bare"));  // listed by the island, not for the phone
    const QString editorOnly = folder(QStringLiteral("code/site"), "pyproject.toml");
    folder(QStringLiteral("code/plain"));  // an editor's recent folder without a marker
    editorRecents({tool, editorOnly, tempHome.path(QStringLiteral("code/plain"))});

    const QList<ConversationInfo> sessions{
        session(repoSrc, AgentType::claude, 30),
        session(repo, AgentType::claude, 90),
        codexSession(tool, QStringLiteral("codex-tui"), 10),
        codexSession(tool, QStringLiteral("codex_exec"), 5),  // no project of its own
    };
    const QList<DeviceProjectRow> rows = collect(sessions, false);

    QStringList paths;
    for (const DeviceProjectRow& row : rows)
        paths << row.projectPath;
    // The order is checked too. It follows the path with capitals first, so "Developer/app"
    // precedes "code/site", then "code/tool" and "work/repo".
    EXPECT_EQ(paths, (QStringList{app, editorOnly, tool, repo}));

    const DeviceProjectRow* repoRow = rowFor(rows, repo);
    ASSERT_NE(repoRow, nullptr);
    EXPECT_EQ(repoRow->source, "session");
    EXPECT_EQ(repoRow->discoverySources, (QStringList{"session", "session_index"}));
    // The session in work/repo/src and the one in work/repo both count under the checkout's root,
    // which makes two.
    EXPECT_EQ(repoRow->totalSessionCount, 2);
    EXPECT_EQ(repoRow->loadedSessionCount, 2);
    EXPECT_EQ(repoRow->recentSessionCount, 2);
    EXPECT_FALSE(repoRow->hasUnloadedSessions);
    EXPECT_EQ(repoRow->branchName, "main");
    // Noon less 30 minutes is the newest session and noon less 90 the oldest.
    EXPECT_EQ(repoRow->lastSessionAt, "2026-03-01T11:30:00Z");
    EXPECT_EQ(repoRow->oldestSessionAt, "2026-03-01T10:30:00Z");
    EXPECT_EQ(repoRow->lastScannedAt, "2026-03-01T12:00:00Z");
    EXPECT_EQ(repoRow->updatedAt, repoRow->lastScannedAt);

    const DeviceProjectRow* toolRow = rowFor(rows, tool);
    ASSERT_NE(toolRow, nullptr);
    EXPECT_EQ(toolRow->source, "session");
    // Every way the project was found is listed, while `source` names just one, and a session
    // outranks the editor's list. "filesystem" is missing although package.json is there: the
    // folder scan did not yield code/tool.
    EXPECT_EQ(toolRow->discoverySources, (QStringList{"ide_recent", "session", "session_index"}));
    EXPECT_EQ(toolRow->totalSessionCount, 1) << "the exec run counts nowhere";

    const DeviceProjectRow* appRow = rowFor(rows, app);
    ASSERT_NE(appRow, nullptr);
    EXPECT_EQ(appRow->source, "filesystem");
    EXPECT_EQ(appRow->discoverySources, QStringList{"filesystem"});
    EXPECT_EQ(appRow->totalSessionCount, 0);
    // With no sessions the dates stay unset instead of holding a placeholder.
    EXPECT_FALSE(appRow->lastSessionAt);
    EXPECT_FALSE(appRow->oldestSessionAt);
    EXPECT_FALSE(appRow->hasUnloadedSessions);

    const DeviceProjectRow* siteRow = rowFor(rows, editorOnly);
    ASSERT_NE(siteRow, nullptr);
    EXPECT_EQ(siteRow->source, "ide_recent");
}

TEST_F(DeviceProjectDiscoveryTest, TheInventoryCountsSessionsOnDiskThatWereNotHandedIn)
{
    const QString app = folder(QStringLiteral("Developer/app"), "package.json");
    // Claude's transcripts lie in a folder named after the encoded project path, so the two files
    // written there stand for two sessions of this project.
    const QString encoded = ConversationReader::encodeProjectPath(app);
    tempHome.write(".claude/projects/" + encoded + "/a.jsonl", "{}\n");
    tempHome.write(".claude/projects/" + encoded + "/b.jsonl", "{}\n");

    const QList<DeviceProjectRow> rows = collect({}, true);
    ASSERT_EQ(rows.size(), 1);
    // Developer/app is also a marked folder, yet the sessions found on disk decide the source. Two
    // in total against none loaded is what sets hasUnloadedSessions.
    EXPECT_EQ(rows[0].source, "session_index");
    EXPECT_EQ(rows[0].totalSessionCount, 2);
    EXPECT_EQ(rows[0].loadedSessionCount, 0);
    EXPECT_TRUE(rows[0].hasUnloadedSessions);
    EXPECT_TRUE(rows[0].lastSessionAt);
}

TEST_F(DeviceProjectDiscoveryTest, StatisticsMergeAndSubFoldersCountOnlyUnderTheProjectsOwnName)
{
    using DeviceProjectDiscovery::StatsByPath;
    const QDateTime early = kDiscoveryNow.addDays(-3);
    // The three values are count, latest and oldest. "/pp" is a trap: it begins with the same
    // letters as "/p" but is not inside it.
    const StatsByPath stats{{"/p", {1, kDiscoveryNow, kDiscoveryNow}},
                            {"/p/sub", {2, early, early}},
                            {"/p/other", {5, kDiscoveryNow, early}},
                            {"/pp", {7, kDiscoveryNow, early}}};
    const auto name = [](const QString& path) { return path == "/p/other" ? QString("other") : QString("p"); };
    const ProjectSessionStats nested = DeviceProjectDiscovery::nestedProjectStats("/p", "p", stats, name);
    // Only "/p/sub" qualifies. "/p" itself is left out, "/p/other" has another name, and "/pp"
    // lies outside; a prefix test without the slash would give 2 + 7 = 9.
    EXPECT_EQ(nested.totalCount, 2);
    EXPECT_EQ(nested.latest, early);

    // Counts add up, 1 + 2 = 3, while the later `latest` and the earlier `oldest` win.
    const ProjectSessionStats all = DeviceProjectDiscovery::merged(stats["/p"], nested);
    EXPECT_EQ(all.totalCount, 3);
    EXPECT_EQ(all.latest, kDiscoveryNow);
    EXPECT_EQ(all.oldest, early);
    const ProjectSessionStats none = DeviceProjectDiscovery::merged({}, {});
    EXPECT_FALSE(none.latest || none.oldest);
}

TEST_F(DeviceProjectDiscoveryTest, SessionsInSubFoldersOfACheckoutCountUnderItsRoot)
{
    QList<ConversationInfo> sessions;
    for (int checkout = 0; checkout < 3; ++checkout) {
        repository(QStringLiteral("Developer/repo%1").arg(checkout));
        for (int i = 0; i < 4; ++i)
            sessions << session(folder(QStringLiteral("Developer/repo%1/pkg%2/src").arg(checkout).arg(i)),
                                AgentType::claude, checkout * 10 + i);
    }
    const QList<DeviceProjectRow> rows = collect(sessions, false);
    ASSERT_EQ(rows.size(), 3);
    for (int checkout = 0; checkout < 3; ++checkout) {
        // Indexing by checkout relies on the rows coming in path order, repo0 to repo2.
        const DeviceProjectRow& row = rows.at(checkout);
        EXPECT_EQ(row.projectPath, tempHome.path(QStringLiteral("Developer/repo%1").arg(checkout)));
        EXPECT_EQ(row.totalSessionCount, 4);
        EXPECT_EQ(row.branchName, "main");
    }
}
