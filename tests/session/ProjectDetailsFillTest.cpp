// The project details of a session, read off the main thread, over the real store, board and
// lifecycle they land on: they land only on a record that still shows the folder they were read
// for, never replace a known name with "Unknown" nor git facts the record already has.

#include "SessionOwners.h"

#include "session/PendingPermissionCards.h"
#include "session/ProjectDetailsFill.h"
#include "session/TranscriptNames.h"
#include "support/EventLoop.h"
#include "support/FakeClock.h"
#include "support/TempHome.h"

#include <QThreadPool>

#include <gtest/gtest.h>

using ConversationReader::ProjectPathAndName;

namespace {

class ProjectDetailsFillTest : public TempHomeTest, protected SessionOwners {
protected:
    ProjectDetailsFillTest() : SessionOwners(std::make_shared<FakeClock>()) {}
    void SetUp() override
    {
        TempHomeTest::SetUp();
        checkout = tempHome.path(QStringLiteral("src/shop"));
        tempHome.write(QStringLiteral("src/shop/.git/HEAD"), "ref: refs/heads/feature/cart\n");
        store.setPublished({record(QStringLiteral("s"), shownPath), record(QStringLiteral("t"), shownPath)});
        board.cards().setRows({card(QStringLiteral("s")), card(QStringLiteral("t"))});
    }

    [[nodiscard]] static ConversationInfo record(const QString& id, const QString& path)
    {
        return {.projectName = QStringLiteral("Unknown"), .projectPath = path, .sessionId = id};
    }
    [[nodiscard]] static PermissionInfo card(const QString& id)
    {
        PermissionInfo card;
        card.sessionId = id;
        card.project = QStringLiteral("Unknown");
        card.dedupKey = id + QStringLiteral("-key");
        return card;
    }
    [[nodiscard]] const ConversationInfo& listed(const QString& id) const
    {
        return store.published().at(*firstIndexOfSession(store.published(), id));
    }
    [[nodiscard]] const PermissionInfo& cardOf(const QString& id) const
    {
        for (const PermissionInfo& c : board.cards().rows())
            if (c.sessionId == id)
                return c;
        static const PermissionInfo none;
        ADD_FAILURE() << "no card of " << id.toStdString();
        return none;
    }
    /// Starts the fill of "s" with what `read` gives and waits for it to reach the cards.
    void fillAndWait(ProjectPathAndName read)
    {
        projectDetails.fill(QStringLiteral("s"), shownPath, [read] { return read; });
        ASSERT_TRUE(waitUntil([&] { return cardOf(QStringLiteral("s")).branchName.has_value(); }));
    }

    const QString shownPath = QStringLiteral("/home/dev/-encoded-shop");
    QString checkout;
};

TEST_F(ProjectDetailsFillTest, TheFolderNameAndBranchLandOnTheSessionsRecordAndCardsAndTheMirrorHearsOnce)
{
    fillAndWait({.path = checkout, .name = QStringLiteral("shop")});

    EXPECT_EQ(listed(QStringLiteral("s")).projectPath, checkout);
    EXPECT_EQ(listed(QStringLiteral("s")).projectName, QStringLiteral("shop"));
    EXPECT_EQ(listed(QStringLiteral("s")).branchName, QStringLiteral("feature/cart"));
    EXPECT_EQ(cardOf(QStringLiteral("s")).project, QStringLiteral("shop"));
    EXPECT_EQ(lifecycleHost.recordingMirror.calls, QStringList{QStringLiteral("syncSessionImmediately s")});
    EXPECT_EQ(listed(QStringLiteral("t")), record(QStringLiteral("t"), shownPath)) << "another session's record";
    EXPECT_EQ(cardOf(QStringLiteral("t")), card(QStringLiteral("t"))) << "another session's card";

    // The same facts again change nothing, so nothing is sent again.
    projectDetails.fill(QStringLiteral("s"), checkout, [this] { return ProjectPathAndName{checkout, QStringLiteral("shop")}; });
    QThreadPool::globalInstance()->waitForDone();
    processEventsFor(std::chrono::milliseconds(20));
    EXPECT_EQ(lifecycleHost.recordingMirror.calls.size(), 1);
}

// A record read again from its transcript meanwhile keeps what that read found.
TEST_F(ProjectDetailsFillTest, ARecordThatMovedToAnotherFolderWhileTheReadRanKeepsItsOwn)
{
    projectDetails.fill(QStringLiteral("s"), shownPath, [this] { return ProjectPathAndName{checkout, QStringLiteral("shop")}; });
    ConversationInfo reread = record(QStringLiteral("s"), QStringLiteral("/home/dev/elsewhere"));
    reread.projectName = QStringLiteral("elsewhere");
    store.setPublished({reread, record(QStringLiteral("t"), shownPath)});
    ASSERT_TRUE(waitUntil([&] { return cardOf(QStringLiteral("s")).branchName.has_value(); }));

    EXPECT_EQ(listed(QStringLiteral("s")), reread);
    EXPECT_TRUE(lifecycleHost.recordingMirror.calls.isEmpty());
}

TEST_F(ProjectDetailsFillTest, AnUnknownNameAndMissingGitFactsLeaveWhatTheRecordShows)
{
    ConversationInfo shown = record(QStringLiteral("s"), shownPath);
    shown.projectName = QStringLiteral("shop-shown");
    shown.branchName = QStringLiteral("main");
    store.setPublished({shown});

    projectDetails.fill(QStringLiteral("s"), shownPath, [this] { return ProjectPathAndName{checkout, QStringLiteral("Unknown")}; });
    ASSERT_TRUE(waitUntil([&] { return listed(QStringLiteral("s")).projectPath == checkout; }));
    EXPECT_EQ(listed(QStringLiteral("s")).projectName, QStringLiteral("shop-shown"));
    EXPECT_EQ(listed(QStringLiteral("s")).branchName, QStringLiteral("main")) << "a known branch stays";

    // A folder that cannot be found leaves the path shown.
    store.setPublished({shown});
    projectDetails.fill(QStringLiteral("s"), shownPath, [] { return ProjectPathAndName{QString(), QStringLiteral("shop")}; });
    ASSERT_TRUE(waitUntil([&] { return listed(QStringLiteral("s")).projectName == QStringLiteral("shop"); }));
    EXPECT_EQ(listed(QStringLiteral("s")).projectPath, shownPath);
}

}  // namespace
