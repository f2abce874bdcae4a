/*
 * Checks how the project folders that several editors remember are gathered into one map from path
 * to display name. Each case writes store files or databases under a temporary home, then runs the
 * reader for all stores, the reader for one kind of store, or the lookup that keeps its map for
 * the life of the process. The lookup behaves differently by thread: off the main thread it waits
 * for the map to be built, on the main thread it returns at once and the map turns up in a later
 * call.
 */
#include "TranscriptTestSupport.h"
#include "support/EventLoop.h"
#include "support/TempHome.h"
#include "transcripts/Caches.h"
#include "transcripts/EditorProjects.h"

#include <gtest/gtest.h>

using namespace ConversationReader;

namespace {

// Zed's workspace table as Zed creates it (only the columns that matter here).
const QString kZedSchema = QStringLiteral(
    "CREATE TABLE workspaces(workspace_id INTEGER PRIMARY KEY, paths TEXT, paths_order TEXT, "
    "timestamp TEXT DEFAULT CURRENT_TIMESTAMP NOT NULL, remote_connection_id INTEGER);");

class EditorProjectsTest : public TempHomeTest {
protected:
    // Clearing on entry drops a map left by an earlier test in the process, and clearing on exit
    // keeps this test's temporary paths from reaching the next one.
    void SetUp() override { resetCachesForTesting(); }
    void TearDown() override { resetCachesForTesting(); }

    QString home(const char* relative) const { return tempHome.path(QString::fromUtf8(relative)); }

    // The rows text is appended to the CREATE TABLE statement and run as one script, so it must
    // hold complete SQL statements, not bare values.
    void supersetProjects(const QString& rows)
    {
        makeSqliteDatabase(home(".superset/local.db"),
                           QStringLiteral("CREATE TABLE projects(id INTEGER PRIMARY KEY, name TEXT, main_repo_path TEXT);")
                               + rows);
    }
};

}  // namespace

TEST_F(EditorProjectsTest, LinuxStoresAreReadFromTheXdgFolders)
{
    // Rows with an empty name or an empty path are dropped. The path of 'renamed-later' appears
    // again in the next store, whose folder name 'shared' replaces the name given here.
    supersetProjects(QStringLiteral("INSERT INTO projects(name, main_repo_path) VALUES "
                                    "('shop', '/home/dev/shop'), ('', '/home/dev/empty-name'), ('no-path', ''), "
                                    "('renamed-later', '/home/dev/shared');"));
    // Entries may be file URLs or plain paths. %20 is decoded to a blank, while the plain path
    // ending in 100% and the malformed escape %zz are kept as written.
    tempHome.write(QStringLiteral(".config/Code/User/globalStorage/storage.json"),
                   R"({"openedPathsList": {"workspaces3": ["file:///home/dev/my%20app", "file:///home/dev/shared",
                                                           "/home/dev/100%", "file:///home/dev/bad%zzescape"]}})");
    // The object in workspaces3 has no path to offer and adds nothing, but it does not stop the
    // entries list from being read.
    tempHome.write(QStringLiteral(".config/Cursor/User/globalStorage/storage.json"),
                   R"({"openedPathsList": {"workspaces3": [{"id": "x"}], "entries": ["file:///home/dev/cursor-proj"]}})");
    // char(10) puts a line break between two folders of one workspace. Such a row is left out, as
    // are NULL, an empty text and a path with a pipe in it, so one row of five remains.
    makeSqliteDatabase(home(".local/share/zed/db/0-stable/db.sqlite"),
                       kZedSchema
                           + QStringLiteral("INSERT INTO workspaces(paths) VALUES ('/home/dev/zed-proj'), "
                                            "('/home/dev/multi-a' || char(10) || '/home/dev/multi-b'), (NULL), "
                                            "('/home/dev/pipe|name'), ('');"));
    // Only keys that start with $USER_HOME$ are taken, and that prefix becomes the home folder,
    // here the temporary one. This is why the expected paths for these two are built with home().
    tempHome.write(QStringLiteral(".config/JetBrains/IntelliJIdea2024.1/options/recentProjects.xml"),
                   R"(<application><component name="RecentProjectsManager"><option name="additionalInfo"><map>
                      <entry key="$USER_HOME$/src/api"><value/></entry>
                      <entry key="/opt/absolute/ignored"><value/></entry>
                      <entry key="$USER_HOME$/IdeaProjects/kt-app"><value/></entry>
                      </map></option></component></application>)");

    const KnownProjects expected{
        {QStringLiteral("/home/dev/shop"), QStringLiteral("shop")},
        {QStringLiteral("/home/dev/shared"), QStringLiteral("shared")},
        {QStringLiteral("/home/dev/my app"), QStringLiteral("my app")},
        {QStringLiteral("/home/dev/100%"), QStringLiteral("100%")},
        {QStringLiteral("/home/dev/bad%zzescape"), QStringLiteral("bad%zzescape")},
        {QStringLiteral("/home/dev/cursor-proj"), QStringLiteral("cursor-proj")},
        {QStringLiteral("/home/dev/zed-proj"), QStringLiteral("zed-proj")},
        {home("src/api"), QStringLiteral("api")},
        {home("IdeaProjects/kt-app"), QStringLiteral("kt-app")},
    };
    // Comparing whole maps also fails on an extra entry, which is what proves that the rows and
    // keys meant to be skipped were skipped.
    EXPECT_EQ(readKnownIdeProjects(), expected);
}

TEST_F(EditorProjectsTest, ALaterStoreRenamesAPath)
{
    supersetProjects(QStringLiteral("INSERT INTO projects(name, main_repo_path) VALUES ('superset-name', '/p/x');"));
    tempHome.write(QStringLiteral(".config/Code/User/globalStorage/storage.json"),
                   R"({"openedPathsList": {"workspaces3": ["file:///p/x"]}})");
    // Both stores know /p/x, and the one read later overwrites the name: 'superset-name' gives way
    // to the last part of the path, 'x'.
    EXPECT_EQ(readKnownIdeProjects().value(QStringLiteral("/p/x")), QStringLiteral("x"));
}

TEST_F(EditorProjectsTest, MalformedStoresAddNothing)
{
    // These four files fail in different ways: text that is no database, JSON cut short, an entry
    // that is an object with a folderUri instead of a string, and an array where the top level
    // should be an object.
    tempHome.write(QStringLiteral(".superset/local.db"), "this is not a database at all, just text");
    tempHome.write(QStringLiteral(".config/Code/User/globalStorage/storage.json"), "{\"openedPathsList\": [");
    tempHome.write(QStringLiteral(".config/Code - Insiders/User/globalStorage/storage.json"),
                   R"({"openedPathsList": {"entries": [{"folderUri": "file:///a"}]}})");
    tempHome.write(QStringLiteral(".config/Cursor/User/globalStorage/storage.json"), R"(["file:///a"])");
    // An older Zed database without the paths column, and a corrupt one.
    makeSqliteDatabase(home(".local/share/zed/db/0-preview/db.sqlite"),
                       QStringLiteral("CREATE TABLE workspaces(workspace_id INTEGER PRIMARY KEY, local_paths BLOB);"
                                      "INSERT INTO workspaces(local_paths) VALUES (x'0100');"));
    tempHome.write(QStringLiteral(".local/share/zed/db/0-stable/db.sqlite"), QByteArray(4096, '\xff'));
    // A file where a folder of stores is expected.
    tempHome.write(QStringLiteral(".config/JetBrains"), "not a folder");

    EXPECT_TRUE(readKnownIdeProjects().isEmpty());

    KnownProjects projects;
    // This query needs no table, so it would return a row if the missing database were created on
    // opening. The empty map below rules that out.
    readSqliteNamePathRows(home("no-such.db"), QStringLiteral("SELECT 1, 2;"), projects);
    readEditorStorageJson(home("no-such.json"), projects);
    readZedWorktrees(home("no-such-folder"), projects);
    readJetBrainsRecentProjects(home("no-such.xml"), projects);
    EXPECT_TRUE(projects.isEmpty());
}

TEST_F(EditorProjectsTest, TheMapIsBuiltOncePerProcess)
{
    // Runs the lookup on another thread, where it returns the finished map. On the main thread an
    // empty answer could just mean that the build is still going on.
    const auto known = [] { return offMainThread([] { return knownIdeProjects(); }); };
    // No store exists yet, and this empty map is kept like a filled one.
    EXPECT_TRUE(known().isEmpty());
    tempHome.write(QStringLiteral(".config/Code/User/globalStorage/storage.json"),
                   R"({"openedPathsList": {"workspaces3": ["file:///p/late"]}})");
    EXPECT_TRUE(known().isEmpty()) << "stores changed after the first call are seen at the next start";

    // Dropping the caches stands in for a restart, after which the store written above is found.
    resetCachesForTesting();
    EXPECT_EQ(known().value(QStringLiteral("/p/late")), QStringLiteral("late"));
}

TEST_F(EditorProjectsTest, TheMainThreadNeverWaitsForTheBuild)
{
    supersetProjects(QStringLiteral("INSERT INTO projects(name, main_repo_path) VALUES ('shop', '/p/shop');"));
    // The store already holds a project, so an empty answer here shows that the call returned
    // before the build was done.
    EXPECT_TRUE(knownIdeProjects().isEmpty());
    EXPECT_TRUE(waitUntil([] { return !knownIdeProjects().isEmpty(); }));
    EXPECT_EQ(knownIdeProjects().value(QStringLiteral("/p/shop")), QStringLiteral("shop"));
}

TEST_F(EditorProjectsTest, ReadsNeverWriteTheEditorsDatabases)
{
    // A running editor leaves rows in the write-ahead log; a reader that checkpointed them on
    // close would rewrite the editor's database.
    const QString relative = QStringLiteral(".local/share/zed/db/0-stable/db.sqlite");
    const QString database = home(".local/share/zed/db/0-stable/db.sqlite");
    // SQLite records WAL mode in the database file itself, so the separate sqlite3 run below uses
    // the log too.
    makeSqliteDatabase(database, kZedSchema + QStringLiteral("PRAGMA journal_mode=WAL;"));
    // By default the last connection to close copies the log into the database and deletes it.
    // With this switch the new row stays in the -wal file alone, as it would under a running
    // editor.
    runTool(QStringLiteral("/usr/bin/sqlite3"), {database, QStringLiteral(".dbconfig no_ckpt_on_close on"),
                                                 QStringLiteral("INSERT INTO workspaces(paths) VALUES ('/p/wal');")});
    const QByteArray before = tempHome.read(relative);
    const QByteArray logBefore = tempHome.read(relative + QStringLiteral("-wal"));
    // With an empty log there would be nothing to checkpoint, and the comparisons at the end would
    // prove nothing.
    ASSERT_FALSE(logBefore.isEmpty());

    KnownProjects projects;
    readZedWorktrees(home(".local/share/zed/db"), projects);
    // The row is only in the log, so finding it shows that the reader takes the log into account
    // as well as the main file.
    EXPECT_EQ(projects.value(QStringLiteral("/p/wal")), QStringLiteral("wal"));
    EXPECT_EQ(tempHome.read(relative), before);
    EXPECT_EQ(tempHome.read(relative + QStringLiteral("-wal")), logBefore);
}
