/*
 * Drives a session model on fake services through its history passes and its backfill, and builds
 * device projects from folders in a temporary home. The history tests put the answers of the fakes
 * into fixture fields under the mutex, move the fake clock, start a pass by a refresh or a change
 * of display mode, and let it settle before they look at counters and published lists. Where the
 * order of passes matters, a gate holds the scan back until the test releases it. The folder tests
 * need no model: they create folders and compare what discovery and building return.
 */
#include "SessionModelFixture.h"
#include "session/DeviceProjects.h"
#include "session/ProjectHistory.h"
#include "session/TranscriptNames.h"
#include "support/FakeSessionServices.h"

#include <QDir>

using namespace std::chrono_literals;

namespace {

// Every record carries the same date, so tests vary only the id, the project and the answer. The
// path follows from the project name: "alpha" gives "/work/alpha".
ConversationInfo historyRecord(const char* id, const char* project, const QString& answer = QString())
{
    ConversationInfo c = sessionRecord(QString::fromLatin1(id), QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC));
    c.projectName = QString::fromLatin1(project);
    c.projectPath = QStringLiteral("/work/") + c.projectName;
    // Without an answer the field stays as sessionRecord left it, instead of holding an empty
    // text.
    if (!answer.isEmpty())
        c.lastAssistantMessage = answer;
    return c;
}

// The two ways to open the list differ in whether the refresh pass may overtake the history pass.
// Tests of what the backfill merges into need the second.
class ProjectHistoryTest : public SessionModelTest {
protected:
    void expand()
    {
        model->setDisplayMode(DisplayMode::expanded);
        ASSERT_TRUE(settle());
    }

    /// Opens the expanded list and lets its history pass end before the refresh pass (and so
    /// the backfill at its end) runs.
    void expandHistoryFirst()
    {
        // Must be set before the mode changes, because that change starts the passes.
        holdScans = true;
        model->setDisplayMode(DisplayMode::expanded);
        ASSERT_TRUE(waitUntil([&] { return !model->projectHistory().isRefreshing(); }));
        // Cleared before the release, so that a scan starting afterwards is not held as well.
        holdScans = false;
        gate.release();
        ASSERT_TRUE(settle());
    }
};

TEST_F(ProjectHistoryTest, APassRunsOnlyInTheExpandedListAndAtMostEveryFiveMinutes)
{
    model->refresh(false);
    ASSERT_TRUE(settle());
    EXPECT_EQ(historyReads, 0);  // compact

    // An empty history is read on every pass.
    expand();
    EXPECT_EQ(historyReads, 1);
    clock->advance(3s);
    model->refresh(false);
    ASSERT_TRUE(settle());
    EXPECT_EQ(historyReads, 2);

    {
        std::lock_guard lock(mutex);
        history = {{historyRecord("h1", "alpha")}, {{QStringLiteral("alpha"), 1}}};
    }
    clock->advance(3s);
    model->refresh(false);
    ASSERT_TRUE(settle());
    EXPECT_EQ(historyReads, 3);
    ASSERT_EQ(model->projectHistory().conversations().size(), 1);

    // Dereferenced without a check: the passes above have ended, so a last refresh is set.
    const QDateTime lastPass = *model->projectHistory().lastRefresh();
    // Each pair is the time since the last pass and the total of reads expected then. The limit is
    // exclusive: at exactly 300 s nothing is read, at 301 s the fourth read happens.
    for (const auto& [after, reads] : {std::pair{299s, 3}, std::pair{300s, 3}, std::pair{301s, 4}}) {
        // Takes off the time already elapsed, so the clock lands at lastPass + after. In the
        // second round 299 s have gone by, and the clock moves by -299 s + 300 s = 1 s.
        clock->advance(lastPass.msecsTo(clock->now()) * -1ms + after);
        model->refresh(true);
        ASSERT_TRUE(settle());
        EXPECT_EQ(historyReads, reads) << after.count();
    }

    model->setDisplayMode(DisplayMode::compact);
    clock->advance(1h);
    model->refresh(true);
    ASSERT_TRUE(settle());
    EXPECT_EQ(historyReads, 4);
}

TEST_F(ProjectHistoryTest, APassNeverOverlapsAnother)
{
    model->setDisplayMode(DisplayMode::expanded);
    EXPECT_TRUE(model->projectHistory().isRefreshing());
    // The history is empty, so the five-minute limit does not apply and only the running pass can
    // hold back the next call.
    clock->advance(3s);
    model->projectHistory().refreshIfNeeded(clock->now());  // while the first still runs
    ASSERT_TRUE(settle());
    EXPECT_EQ(historyReads, 1);
}

TEST_F(ProjectHistoryTest, DiskProjectsShowFirstAndTheHistoryReplacesThem)
{
    {
        std::lock_guard lock(mutex);
        diskProjects = {{.projectName = QStringLiteral("disk"), .projectPath = QStringLiteral("/work/disk")}};
        // The same session twice, with a count of 2: the list folds to one record while the count
        // stays as read.
        history = {{historyRecord("h1", "alpha"), historyRecord("h1", "alpha")}, {{QStringLiteral("alpha"), 2}}};
    }
    QList<int> deviceProjectCounts;
    QObject::connect(&model->projectHistory(), &ProjectHistory::deviceProjectsChanged,
                     [&] { deviceProjectCounts << int(model->projectHistory().deviceProjects().size()); });
    expand();
    EXPECT_EQ(deviceProjectCounts, (QList<int>{1, 2}));  // the folders, then the folders and the history's
    EXPECT_EQ(model->projectHistory().conversations().size(), 1);  // folded like every published list
    EXPECT_EQ(model->projectHistory().sessionCounts(), (QMap<QString, int>{{QStringLiteral("alpha"), 2}}));

    // With projects shown, the early list of a later pass does not replace them.
    {
        std::lock_guard lock(mutex);
        diskProjects.append({.projectName = QStringLiteral("new"), .projectPath = QStringLiteral("/work/new")});
    }
    deviceProjectCounts.clear();
    // More than 300 s, so that a history pass is due.
    clock->advance(400s);
    model->refresh(false);
    ASSERT_TRUE(settle());
    // One signal with disk, new and alpha. Had the early list been published too, a 2 for the
    // folders alone would come before it.
    EXPECT_EQ(deviceProjectCounts, QList<int>{3});
}

TEST_F(ProjectHistoryTest, TheBackfillRunsOnceAndRaisesCountsWithoutLoweringThem)
{
    RecordingSessionMirror mirror;
    model->setSessionMirror(&mirror);
    {
        std::lock_guard lock(mutex);
        history = {{historyRecord("h1", "alpha", QStringLiteral("old")), historyRecord("h2", "beta")},
                   {{QStringLiteral("alpha"), 2}, {QStringLiteral("beta"), 4}}};
        backfill = {historyRecord("h1", "alpha", QStringLiteral("new")), historyRecord("b2", "alpha"),
                    historyRecord("b3", "alpha"), historyRecord("b4", "beta")};
    }
    // The history has to be in place first, since the checks below are about what the backfill
    // changes in it.
    expandHistoryFirst();
    ASSERT_EQ(mirror.backfills.size(), 1);
    EXPECT_EQ(mirror.backfills.first().size(), 4);

    // Records already listed keep their place and new ones follow in backfill order. The
    // backfill's h1 takes the place of the old one, hence the answer "new".
    EXPECT_EQ(sessionIds(model->projectHistory().conversations()),
              (QStringList{QStringLiteral("h1"), QStringLiteral("h2"), QStringLiteral("b2"), QStringLiteral("b3"),
                           QStringLiteral("b4")}));
    EXPECT_EQ(model->projectHistory().conversations().first().lastAssistantMessage, QStringLiteral("new"));
    // For alpha, h1, b2 and b3 make 3, which beats the 2 read. For beta, h2 and b4 make at most 2,
    // so the 4 read stays.
    EXPECT_EQ(model->projectHistory().sessionCounts(),
              (QMap<QString, int>{{QStringLiteral("alpha"), 3}, {QStringLiteral("beta"), 4}}));

    // Long enough for another history pass, yet the mirror must receive no second backfill.
    clock->advance(1h);
    model->refresh(true);
    ASSERT_TRUE(settle());
    EXPECT_EQ(mirror.backfills.size(), 1);
}

// At start-up the newest files are listed first. The backfill waits for the complete list,
// whose parsed files it then reuses, rather than reading every transcript alongside it.
TEST_F(ProjectHistoryTest, TheBackfillWaitsForTheCompleteStartUpList)
{
    std::atomic<int> backfillReads = 0;
    remakeModel({
        .recentConversations =
            [this] {
                // Stands for a slow complete list: it returns only after the test releases the
                // gate.
                gate.acquire();
                return QList<ConversationInfo>{historyRecord("r1", "alpha")};
            },
        .projectHistory = [](int, const QDateTime&) { return ConversationReader::ProjectHistory{}; },
        .conversationsSince =
            [&](const QDateTime&, int) {
                ++backfillReads;
                return QList<ConversationInfo>{};
            },
        .deviceProjects = [](const QList<ConversationInfo>&) { return QList<LocalDeviceProjectInfo>{}; },
        .newestConversations = [] { return QList<ConversationInfo>{historyRecord("r1", "alpha")}; },
    });
    model->refresh(true);
    // The one record can only come from newestConversations, as the complete list is still held.
    ASSERT_TRUE(waitUntil([&] { return model->sessionStore().published().size() == 1; }));
    // An absence cannot be waited for, so events run for a while to give an early backfill the
    // chance to show.
    processEventsFor(50ms);
    EXPECT_EQ(backfillReads, 0);

    gate.release();
    ASSERT_TRUE(settle());
    EXPECT_EQ(backfillReads, 1);
}

TEST_F(ProjectHistoryTest, AnEmptyBackfillCallsNoMirrorAndKeepsShownProjects)
{
    RecordingSessionMirror mirror;
    model->setSessionMirror(&mirror);
    {
        std::lock_guard lock(mutex);
        diskProjects = {{.projectName = QStringLiteral("disk"), .projectPath = QStringLiteral("/work/disk")}};
    }
    // The same hold as in expandHistoryFirst, written out because the folders must change between
    // the two passes.
    holdScans = true;
    model->setDisplayMode(DisplayMode::expanded);
    ASSERT_TRUE(waitUntil([&] { return !model->projectHistory().isRefreshing(); }));
    const QList<LocalDeviceProjectInfo> shown = model->projectHistory().deviceProjects();
    ASSERT_EQ(shown.size(), 1);
    {
        std::lock_guard lock(mutex);
        diskProjects.clear();  // a backfill that rebuilt the projects would show none
    }
    holdScans = false;
    gate.release();
    ASSERT_TRUE(settle());
    EXPECT_TRUE(mirror.backfills.isEmpty());
    EXPECT_EQ(model->projectHistory().deviceProjects(), shown);
}

class DeviceProjectsTest : public TempHomeTest {
protected:
    // Creates the folder with its parents and, if a marker is named, a file of that name in it.
    // The content is "{}" even for Cargo.toml, as the tests rely on the name alone.
    QString folder(const QString& relative, const char* marker = nullptr)
    {
        QDir().mkpath(tempHome.path(relative));
        if (marker)
            tempHome.write(relative + u'/' + QLatin1String(marker), "{}");
        return tempHome.path(relative);
    }
};

TEST_F(DeviceProjectsTest, DiscoveryLooksOneLevelIntoTheProjectRoots)
{
    // Counts as a project without any marker, unlike Developer/bare below.
    const QString superset = folder(QStringLiteral(".superset/projects/foo"));
    folder(QStringLiteral("Developer/bare"));
    const QString cargo = folder(QStringLiteral("Developer/crate"), "Cargo.toml");
    // Here the marker is a folder, not a file.
    folder(QStringLiteral("projects/repo/.git"));
    // Skipped for its leading dot in spite of its marker.
    folder(QStringLiteral("Developer/.hidden"), "package.json");
    // The marker lies two levels below the root, and group itself has none, so neither is found.
    folder(QStringLiteral("Developer/group/inner"), "go.mod");
    tempHome.write(QStringLiteral("Desktop/projects/file.txt"), "x");

    EXPECT_EQ(DeviceProjects::discoverDeviceProjects(),
              (QSet<QString>{superset, cargo, tempHome.path(QStringLiteral("projects/repo"))}));
    EXPECT_TRUE(DeviceProjects::isProjectDirectory(cargo));
    EXPECT_FALSE(DeviceProjects::isProjectDirectory(tempHome.path(QStringLiteral("Developer/bare"))));
    EXPECT_FALSE(DeviceProjects::isProjectDirectory(tempHome.path(QStringLiteral("missing"))));
}

TEST_F(DeviceProjectsTest, SessionsNameAndDateTheirFolders)
{
    // Has no marker, so it is listed only because sessions name it.
    const QString app = folder(QStringLiteral("work/app"));
    const QString crate = folder(QStringLiteral("Developer/crate"), "Cargo.toml");
    auto session = [&](const QString& path, const char* name, int hour) {
        ConversationInfo c = sessionRecord(QStringLiteral("s"), QDateTime(QDate(2026, 3, 1), QTime(hour, 0), Qt::UTC));
        c.projectPath = path;
        c.projectName = QString::fromLatin1(name);
        return c;
    };
    // The paths with and without a trailing slash fold into one project, and the folder that does
    // not exist is dropped: three sessions give app alone, and discovery adds crate.
    const QList<LocalDeviceProjectInfo> projects = DeviceProjects::buildDeviceProjects(
        {session(app + QStringLiteral("/"), "first", 10), session(app, "second", 11),
         session(tempHome.path(QStringLiteral("gone")), "gone", 12)});

    ASSERT_EQ(projects.size(), 2);
    EXPECT_EQ(projects[0].projectPath, crate);
    EXPECT_FALSE(projects[0].lastSessionAt.has_value());
    EXPECT_EQ(projects[1].projectPath, app);
    // The later of the two sessions, at 10:00 and 11:00, dates the folder.
    EXPECT_EQ(projects[1].lastSessionAt, QDateTime(QDate(2026, 3, 1), QTime(11, 0), Qt::UTC));
    EXPECT_EQ(projects[1].projectName, QStringLiteral("work_app"));  // named by its path before its sessions
    EXPECT_FALSE(projects[1].isWorktree);
}

}  // namespace
