/*
 * Runs Inotify against the real kernel: the tests make folders in a temporary directory, watch
 * them, touch files and check which events come back. The fixture's constructor connects
 * eventsRead to a lambda that adds every batch to `events`, and seen() or processEventsFor() gives
 * the events time to arrive. `events` keeps growing until a test clears it, so a check that
 * something did not arrive has to clear it first.
 */
#include "platform/Inotify.h"

#include "support/EventLoop.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/inotify.h>

using namespace std::chrono_literals;

namespace {

class InotifyTest : public ::testing::Test {
protected:
    InotifyTest()
    {
        QObject::connect(&inotify, &Inotify::eventsRead, [this](const QList<InotifyEvent>& batch) { events += batch; });
    }

    QString mkdir(const QString& name) const
    {
        QDir(dir.path()).mkpath(name);
        return dir.filePath(name);
    }

    // Append mode creates a missing file and keeps an existing one, so IN_CREATE comes only for a
    // name not used before. The ASSERT needs a void function, and its failure leaves touch()
    // alone, not the calling test.
    static void touch(const QString& path)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append));
        file.write("x");
    }

    // Whether some event of `path` with one of the `mask` bits arrives, named `name` when given.
    bool seen(const QString& path, uint32_t mask, const QString& name = {})
    {
        return waitUntil(
            [&] {
                // Events that came before the call count too, and any one bit of `mask` is enough.
                return std::any_of(events.begin(), events.end(), [&](const InotifyEvent& e) {
                    return e.path == path && (e.mask & mask) && (name.isEmpty() || e.name == name);
                });
            },
            2s);
    }

    // Members are destroyed from the bottom up, so the folder is deleted only once inotify is
    // gone.
    QTemporaryDir dir;
    Inotify inotify;
    QList<InotifyEvent> events;
};

TEST_F(InotifyTest, EventsNameTheWatchedPathTheEntryAndTheWatchMask)
{
    ASSERT_TRUE(inotify.isValid());
    const QString folder = mkdir(QStringLiteral("logs"));
    constexpr uint32_t mask = IN_CREATE | IN_ONLYDIR;
    ASSERT_TRUE(inotify.watch(folder, mask));
    EXPECT_FALSE(inotify.watch(dir.filePath(QStringLiteral("missing")), mask));

    touch(folder + QStringLiteral("/a.log"));
    ASSERT_TRUE(seen(folder, IN_CREATE, QStringLiteral("a.log")));
    // IN_ONLYDIR steers the adding of a watch and is no event, so finding it here shows that
    // watchMask is the mask asked for, not what happened.
    EXPECT_EQ(events.first().watchMask, mask);
    EXPECT_EQ(inotify.watches(), (QHash<QString, uint32_t>{{folder, mask}}));
}

TEST_F(InotifyTest, AWatchLastsUntilItsLastUserLetsGo)
{
    const QString folder = mkdir(QStringLiteral("shared"));
    ASSERT_TRUE(inotify.watch(folder, IN_CREATE));
    ASSERT_TRUE(inotify.watch(folder, IN_CREATE));

    // Two watch() calls need two unwatch() calls; after this first one events must still come.
    inotify.unwatch(folder);
    touch(folder + QStringLiteral("/one"));
    EXPECT_TRUE(seen(folder, IN_CREATE, QStringLiteral("one")));

    inotify.unwatch(folder);
    EXPECT_FALSE(inotify.isWatching(folder));
    events.clear();
    touch(folder + QStringLiteral("/two"));
    // An absence cannot be waited for, so the loop runs for a fixed while before the check.
    processEventsFor(100ms);
    EXPECT_TRUE(events.isEmpty());
}

// A folder and a link to it are one inode: one descriptor reported under both names, and
// letting go of one name keeps the other.
TEST_F(InotifyTest, PathsSharingAnInodeShareTheWatch)
{
    const QString folder = mkdir(QStringLiteral("real"));
    const QString link = dir.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(folder, link));
    ASSERT_TRUE(inotify.watch(folder, IN_CREATE));
    ASSERT_TRUE(inotify.watch(link, IN_CREATE));

    touch(folder + QStringLiteral("/a"));
    EXPECT_TRUE(seen(folder, IN_CREATE, QStringLiteral("a")));
    EXPECT_TRUE(seen(link, IN_CREATE, QStringLiteral("a")));

    inotify.unwatch(link);
    // The event for "a" under the link's name would otherwise still be in the list and fail the
    // last check.
    events.clear();
    touch(folder + QStringLiteral("/b"));
    EXPECT_TRUE(seen(folder, IN_CREATE, QStringLiteral("b")));
    EXPECT_FALSE(std::any_of(events.begin(), events.end(), [&](const InotifyEvent& e) { return e.path == link; }));
}

TEST_F(InotifyTest, AWatchTheKernelDropsIsForgotten)
{
    const QString folder = mkdir(QStringLiteral("gone"));
    ASSERT_TRUE(inotify.watch(folder, IN_CREATE));
    ASSERT_TRUE(QDir(folder).removeRecursively());

    // The kernel sends IN_IGNORED when a watched folder is deleted, though the mask did not ask
    // for it.
    ASSERT_TRUE(seen(folder, IN_IGNORED));
    EXPECT_FALSE(inotify.isWatching(folder));
    // Made again, the folder can be watched afresh.
    mkdir(QStringLiteral("gone"));
    EXPECT_TRUE(inotify.watch(folder, IN_CREATE));
    touch(folder + QStringLiteral("/again"));
    EXPECT_TRUE(seen(folder, IN_CREATE, QStringLiteral("again")));
}

}  // namespace
