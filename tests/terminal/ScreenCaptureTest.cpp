/*
 * Checks how the visible text of a terminal window is read for a given tty, and when an earlier
 * reading may be reused. The process tree, the home directory, the clock and the kitten command
 * are all faked. SetUp puts a shell on pts/1 below kitty, showScreen() sets what the next reading
 * returns, and reads() counts the runs of the command, which tells a cached answer from a new one.
 * The second argument of captureVisibleScreen is the greatest age in seconds that the caller
 * accepts.
 */
#include "InjectorFixture.h"

#include <QFile>

using namespace std::chrono_literals;

namespace {

class ScreenCaptureTest : public InjectorTest {
protected:
    void SetUp() override
    {
        tree.add(FakeProcess(100, QStringLiteral("kitty")).parent(1));
        // The window number in the shell's environment is what later appears as id:3 in the
        // command's arguments.
        tree.add(FakeProcess(101, QStringLiteral("bash")).parent(100).tty(1).env(QStringLiteral("KITTY_WINDOW_ID"), QStringLiteral("3")));
        // This shell hangs directly below process 1 with no terminal program above it, so pts/2
        // has no window that could be asked.
        tree.add(FakeProcess(201, QStringLiteral("bash")).parent(1).tty(2));
        home.write(QStringLiteral("bin/kitten"), "#!/bin/sh\n");
        // A program looked up through PATH needs the execute bit. The script's content does not
        // matter, as the fake runner supplies the output.
        QFile::setPermissions(home.path(QStringLiteral("bin/kitten")), QFile::ReadOwner | QFile::ExeOwner);
        environment.insert(QStringLiteral("PATH"), home.path(QStringLiteral("bin")));
        showScreen("\n  Allow this command?\n\n");
    }

    void showScreen(const QByteArray& screen)
    {
        // A later call replaces the earlier answer, so a test can change the screen between two
        // readings.
        commands->answer(FakeCommandRunner::program(QStringLiteral("kitten"), QStringLiteral("get-text")),
                         FakeCommandRunner::exited(0, screen));
    }

    [[nodiscard]] int reads() const { return int(commands->callsOf(QStringLiteral("kitten")).size()); }
};

TEST_F(ScreenCaptureTest, ReadsTheWindowOfTheTerminalThatShowsTheTty)
{
    // The short name pts/1 means the same terminal as /dev/pts/1. The blank lines around the text
    // are kept.
    const auto snapshot = injector().screen().captureVisibleScreen(QStringLiteral("pts/1"), 0);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->text, QStringLiteral("\n  Allow this command?\n\n"));
    EXPECT_EQ(snapshot->capturedAt, clock->now());
    EXPECT_EQ(commands->callsOf(QStringLiteral("kitten")).first().arguments,
              (QStringList{QStringLiteral("@"), QStringLiteral("get-text"), QStringLiteral("--match"), QStringLiteral("id:3")}));
}

TEST_F(ScreenCaptureTest, NothingIsReadOnTheMainThreadOrForATerminalThatIsNotTheUsers)
{
    onMainThread = true;
    EXPECT_EQ(injector().screen().captureVisibleScreen(QStringLiteral("/dev/pts/1"), 3), std::nullopt);
    // Reset so that the second refusal comes from the foreign terminal alone. Both refusals happen
    // before any command is run, as the count of 0 shows.
    onMainThread = false;
    ttys->foreignTerminals.insert(QStringLiteral("/dev/pts/1"));
    EXPECT_EQ(injector().screen().captureVisibleScreen(QStringLiteral("/dev/pts/1"), 3), std::nullopt);
    EXPECT_EQ(reads(), 0);
}

TEST_F(ScreenCaptureTest, BlankScreensAndUnaddressableTerminalsGiveNothing)
{
    // A screen of nothing but white space counts as no screen, although the command itself
    // succeeded.
    showScreen("\n   \n\n");
    EXPECT_EQ(injector().screen().captureVisibleScreen(QStringLiteral("/dev/pts/1"), 0), std::nullopt);
    EXPECT_EQ(injector().screen().captureVisibleScreen(QStringLiteral("/dev/pts/2"), 0), std::nullopt);
}

TEST_F(ScreenCaptureTest, ACachedScreenAnswersOnlyCallersThatAcceptItsAge)
{
    const auto first = injector().screen().captureVisibleScreen(QStringLiteral("pts/1"), 3);
    ASSERT_TRUE(first);
    // At 2.9 s the reading is still within the 3 s this caller accepts. It is found under the long
    // name although it was stored under the short one.
    clock->advance(2900ms);
    EXPECT_EQ(injector().screen().captureVisibleScreen(QStringLiteral("/dev/pts/1"), 3), first);
    EXPECT_EQ(reads(), 1);
    // An age of 0 always reads anew and leaves the cache alone.
    showScreen("changed");
    EXPECT_EQ(injector().screen().captureVisibleScreen(QStringLiteral("/dev/pts/1"), 0)->text, QStringLiteral("changed"));
    EXPECT_EQ(injector().screen().captureVisibleScreen(QStringLiteral("/dev/pts/1"), 3), first);
    // Now the cached reading is 3.1 s old and must be replaced. That makes three runs: the first,
    // the one with age 0 and this one.
    clock->advance(200ms);
    const auto fresh = injector().screen().captureVisibleScreen(QStringLiteral("/dev/pts/1"), 3);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->capturedAt, clock->now());
    EXPECT_EQ(reads(), 3);
}

TEST_F(ScreenCaptureTest, AFailedCachedReadForgetsTheOldScreen)
{
    ASSERT_TRUE(injector().screen().captureVisibleScreen(QStringLiteral("/dev/pts/1"), 3));
    clock->advance(5s);
    // An empty output is a failed reading, and it also drops the entry that was cached before.
    showScreen("");
    EXPECT_EQ(injector().screen().captureVisibleScreen(QStringLiteral("/dev/pts/1"), 3), std::nullopt);
    // The old screen, 5 s old, would suit this caller, but it is gone.
    showScreen("back");
    EXPECT_EQ(injector().screen().captureVisibleScreen(QStringLiteral("/dev/pts/1"), 10)->text, QStringLiteral("back"));
}

}  // namespace
