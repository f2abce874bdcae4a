/*
 * Checks on real folders and modes how paths resolve, which place serves as the runtime directory,
 * and how log lines and reports are written there. runtimeDir() tries the user's own runtime
 * folder, then a folder named by uid in the shared temporary one, then the cache folder, passing
 * over a place it finds unusable. The roots are state shared by the whole process, so a test that
 * changes them goes through Paths::setRoots(), which also forgets a remembered failure. The log
 * tests get their path from runtimeFile() and read the file back raw.
 */
#include "platform/Log.h"
#include "platform/Paths.h"
#include "support/FileMode.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// The place in the shared temporary folder; the uid in its name keeps the users of one machine
// apart.
QString expectedRuntimeDir(const TempHome& home)
{
    return home.temp() + QStringLiteral("/vestibrook-") + QString::number(::getuid());
}

}  // namespace

using PathsTest = TempHomeTest;

TEST_F(PathsTest, RootsFollowTheTemporaryHome)
{
    EXPECT_EQ(Paths::home(QStringLiteral(".claude/projects")), tempHome.path(QStringLiteral(".claude/projects")));
    EXPECT_EQ(Paths::hookDir(), tempHome.path(QStringLiteral(".vestibrook")));
    EXPECT_EQ(Paths::configHome(), tempHome.path(QStringLiteral(".config")));
}

TEST_F(PathsTest, StandardizedPathsExpandTheHomeAndResolveDots)
{
    // The "." goes, "b/.." cancels out and the doubled slashes collapse, which leaves a/c under
    // the home.
    EXPECT_EQ(Paths::standardized(QStringLiteral("~/a/./b/../c//")), tempHome.path(QStringLiteral("a/c")));
    EXPECT_EQ(Paths::standardized(QStringLiteral("~")), tempHome.home());
    EXPECT_EQ(Paths::standardized(QStringLiteral("/srv//x/../y/")), QStringLiteral("/srv/y"));
    // Only a lone "~" or a leading "~/" stands for the home; another user's "~other" is left as
    // text.
    EXPECT_EQ(Paths::standardized(QStringLiteral("~other/x")), QStringLiteral("~other/x"));
    // An empty path stays empty and does not turn into the home or the current folder.
    EXPECT_EQ(Paths::standardized(QString()), QString());
}

TEST_F(PathsTest, RuntimeDirectoryIsCreatedPrivate)
{
    const auto dir = Paths::runtimeDir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, expectedRuntimeDir(tempHome));
    EXPECT_EQ(modeOf(*dir), 0700u);
    EXPECT_EQ(Paths::runtimeFile(QStringLiteral("vestibrook.sock")), *dir + QStringLiteral("/vestibrook.sock"));
}

TEST_F(PathsTest, UnsafeRuntimeDirectoryIsRefusedAndLoggedOnce)
{
    const auto makeDirWithMode = [](const QString& path, mode_t mode) {
        ::mkdir(QFile::encodeName(path).constData(), mode);
        ::chmod(QFile::encodeName(path).constData(), mode);  // past the umask
    };
    const QString dir = expectedRuntimeDir(tempHome);
    // The last place is taken too, so that only the shared folder is left to judge.
    tempHome.write(QStringLiteral(".cache/vestibrook"), "");

    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    // 0750 and 0707 each open the folder to one side only, so a check that looked at just the
    // group bits or just the other bits would let one of them through.
    const std::vector<Case> cases = {
        {"group and other access", [&] { makeDirWithMode(dir, 0755); }},
        {"group access only", [&] { makeDirWithMode(dir, 0750); }},
        {"other access only", [&] { makeDirWithMode(dir, 0707); }},
        {"symlink to a private folder", [&] {
             const QString target = tempHome.temp() + QStringLiteral("/elsewhere");
             ::mkdir(QFile::encodeName(target).constData(), 0700);
             // The target is private and would pass by itself, so what is refused here is the
             // link.
             QFile::link(target, dir);
         }},
        {"plain file", [&] { QFile f(dir); ASSERT_TRUE(f.open(QIODevice::WriteOnly)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case left a folder, a link or a file. remove() takes the last two and
        // rmdir() the first; the call that does not fit fails without harm.
        QFile::remove(dir);
        ::rmdir(QFile::encodeName(dir).constData());
        Paths::setRoots(Paths::roots());  // forget the previous failure
        c.prepare();
        LogCapture log;
        EXPECT_FALSE(Paths::runtimeDir());
        EXPECT_FALSE(Paths::runtimeFile(QStringLiteral("vb-debug.log")));
        EXPECT_FALSE(Log::appendRuntimeLine(QStringLiteral("vb-debug.log"), QStringLiteral("x")));
        // Three calls in a row found no directory, yet the failure is logged once, because it is
        // remembered until the roots are set again.
        EXPECT_EQ(log.lines().filter(QStringLiteral("unusable")).size(), 1);
    }
}

TEST_F(PathsTest, TheUsersOwnRuntimeFolderIsPreferredAndTheSharedOneIsTheFallback)
{
    const QString userRuntime = tempHome.root() + QStringLiteral("/run-user");
    ASSERT_EQ(::mkdir(QFile::encodeName(userRuntime).constData(), 0700), 0);
    // Starts from the current roots so that only the runtime root changes and the rest stays in
    // the temporary home.
    Paths::Roots roots = Paths::roots();
    roots.runtime = userRuntime;
    Paths::setRoots(roots);
    EXPECT_EQ(Paths::runtimeDir(), userRuntime + QStringLiteral("/vestibrook"));
    EXPECT_EQ(modeOf(userRuntime + QStringLiteral("/vestibrook")), 0700u);
    EXPECT_EQ(Paths::runtimeDirProblem(), QString());

    // Unusable there (made open to others): the shared folder serves, as the hook scripts knew it.
    ASSERT_EQ(::chmod(QFile::encodeName(userRuntime + QStringLiteral("/vestibrook")).constData(), 0755), 0);
    // The roots were not set again after the chmod, so this holds only if runtimeDir() looks at
    // the folder's mode anew on each call.
    EXPECT_EQ(Paths::runtimeDir(), expectedRuntimeDir(tempHome));

    // Spoiled there too: the user's cache folder, where no other user can create anything.
    ASSERT_EQ(::chmod(QFile::encodeName(expectedRuntimeDir(tempHome)).constData(), 0777), 0);
    const QString cached = tempHome.path(QStringLiteral(".cache/vestibrook"));
    EXPECT_EQ(Paths::runtimeDir(), cached);
    EXPECT_EQ(modeOf(cached), 0700u);

    // None usable: nothing, and the problem names every place.
    ASSERT_EQ(::chmod(QFile::encodeName(cached).constData(), 0755), 0);
    // The capture starts after the two fallbacks, so the count below covers just the final
    // failure.
    LogCapture log;
    EXPECT_FALSE(Paths::runtimeDir());
    // The places are listed in the order in which they are tried, each with its own reason.
    EXPECT_EQ(Paths::runtimeDirProblem(), userRuntime + QStringLiteral("/vestibrook: accessible to other users; ") +
                                              expectedRuntimeDir(tempHome) + QStringLiteral(": accessible to other users; ") +
                                              cached + QStringLiteral(": accessible to other users"));
    EXPECT_EQ(log.lines().filter(QStringLiteral("unusable")).size(), 1);
}

// Set in the child that plays the user whose shared folder was taken; it only looks.
constexpr const char* kTakenOverUser = "VESTIBROOK_TEST_TAKEN_OVER_USER";

// Runs `command` under another uid, with the gid of the same number and no further groups, and
// returns its output and errors together. The caller must be root. An empty `environment` means
// that the child inherits this process's own. The checks are EXPECTs because an ASSERT cannot be
// used in a function that returns a value.
QString runAs(uid_t uid, const QStringList& command, const QProcessEnvironment& environment = QProcessEnvironment())
{
    QProcess process;
    if (!environment.isEmpty())
        process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("setpriv"), QStringList{QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(uid),
                                                         QStringLiteral("--clear-groups")} + command);
    EXPECT_TRUE(process.waitForFinished(30000));
    const QString output = QString::fromLocal8Bit(process.readAll());
    EXPECT_EQ(process.exitCode(), 0) << output.toStdString();
    return output;
}

// The test plays two parts. As root it builds a shared folder and a home, lets kOther take the
// name meant for kUser, and then starts this same binary as kUser. That child finds kTakenOverUser
// set, runs only the checks in the first branch and returns.
TEST(PathsOfAnotherUser, AFolderThatAnotherUserMadeFirstInTheSharedTemporaryFolderIsPassedOver)
{
    if (qEnvironmentVariableIsSet(kTakenOverUser)) {
        Paths::resetRoots();
        const auto dir = Paths::runtimeDir();
        ASSERT_TRUE(dir) << Paths::runtimeDirProblem().toStdString();
        EXPECT_EQ(*dir, qEnvironmentVariable("HOME") + QStringLiteral("/.cache/vestibrook"));
        EXPECT_EQ(modeOf(*dir), 0700u);
        return;
    }
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two other users";
    constexpr uid_t kUser = 65534;
    constexpr uid_t kOther = 65533;
    QTemporaryDir root;
    // QTemporaryDir makes its folder for the owner alone; the two other users must be able to pass
    // through it.
    ASSERT_EQ(::chmod(QFile::encodeName(root.path()).constData(), 0755), 0);
    const QString temp = root.filePath(QStringLiteral("tmp"));
    const QString home = root.filePath(QStringLiteral("home"));
    ASSERT_EQ(::mkdir(QFile::encodeName(temp).constData(), 0), 0);
    // Like a system's shared temporary folder: anyone may create entries, and the sticky bit stops
    // users from removing those of others. chmod() sets the mode because the umask would cut down
    // the one given to mkdir().
    ASSERT_EQ(::chmod(QFile::encodeName(temp).constData(), 01777), 0);
    ASSERT_EQ(::mkdir(QFile::encodeName(home).constData(), 0700), 0);
    ASSERT_EQ(::chown(QFile::encodeName(home).constData(), kUser, kUser), 0);
    runAs(kOther, {QStringLiteral("mkdir"), temp + QStringLiteral("/vestibrook-%1").arg(kUser)});

    // Starts empty, so a runtime folder set in root's own environment cannot reach the child.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("TMPDIR"), temp);
    environment.insert(QString::fromLatin1(kTakenOverUser), QStringLiteral("1"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    const QString output = runAs(kUser, {QFile::symLinkTarget(QStringLiteral("/proc/self/exe")),
                                         QStringLiteral("--gtest_filter=PathsOfAnotherUser.*")},
                                 environment);
    // An exit code of 0 is not enough, since a child that skipped the test or matched none would
    // end with it too.
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
}

TEST_F(PathsTest, ALineThatDoesNotFitIsTakenBackSoTheNextStartsOnItsOwnLine)
{
    const auto path = Paths::runtimeFile(QStringLiteral("vestibrook-events.log"));
    ASSERT_TRUE(path);
    ASSERT_TRUE(Log::appendLine(*path, QStringLiteral("first")));
    // A file size limit stands in for a full disk: the write stops part of the way.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // SIGXFSZ ends the process by default; ignored, it lets the write fail with an error instead.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // The file already holds the 6 bytes of "first" and its line feed, so at most 14 bytes of the
    // long line fit. Only the soft limit is lowered, which allows it to be raised again.
    small.rlim_cur = 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = Log::appendLine(*path, QString(100, QLatin1Char('x')));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Limit and handler are restored before anything is asserted, so a failing check cannot leave
    // them to later tests.
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_FALSE(written);
    ASSERT_TRUE(Log::appendLine(*path, QStringLiteral("next")));
    QFile file(*path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("first\nnext\n"));
}

TEST_F(PathsTest, AppendedLinesStayWholeUnderConcurrentWriters)
{
    const auto path = Paths::runtimeFile(QStringLiteral("vestibrook-events.log"));
    ASSERT_TRUE(path);
    const QString longLine = QString(3000, QLatin1Char('a'));
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        // `w` is copied because the loop changes it while the threads run; the path and the text
        // are shared and outlive the join.
        writers.emplace_back([&, w] {
            for (int i = 0; i < 200; ++i)
                Log::appendLine(*path, QString::number(w) + longLine);
        });
    }
    for (auto& t : writers)
        t.join();

    QFile file(*path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    // Has to stop the test on failure, as the loop below indexes 800 lines.
    ASSERT_EQ(lines.size(), 801);  // 800 lines and the empty rest after the last line feed
    // One digit and 3000 letters make 3001; two writers mixed into each other would move a line
    // feed and change a length.
    for (int i = 0; i < 800; ++i)
        ASSERT_EQ(lines[i].size(), 3001) << "line " << i;
    EXPECT_EQ(modeOf(*path), 0600u);
}

TEST_F(PathsTest, AppendedLinesEscapeControlCharactersSoNoLineCanBeForged)
{
    const auto path = Paths::runtimeFile(QStringLiteral("vestibrook-events.log"));
    ASSERT_TRUE(path);
    struct Case {
        QString line;
        QString written;
    };
    // Control characters and the Unicode line and paragraph separators become visible escapes, so
    // the first case stays one line and does not pass for two events. The last case shows that
    // accented letters and a backslash already in the text go through unchanged.
    const Case cases[] = {
        {QStringLiteral("Stop\nPermissionRequest sid=forged"), QStringLiteral(R"(Stop\nPermissionRequest sid=forged)")},
        {QStringLiteral("a\rb\tc"), QStringLiteral(R"(a\rb\tc)")},
        {QStringLiteral("bell\x07 esc\x1b[2J del\x7f nel") + QChar(0x85), QStringLiteral(R"(bell\x07 esc\x1b[2J del\x7f nel\x85)")},
        {QStringLiteral("ls") + QChar(QChar::LineSeparator) + QStringLiteral("ps") + QChar(QChar::ParagraphSeparator),
         QStringLiteral(R"(ls\u2028ps\u2029)")},
        {QStringLiteral("caf\u00e9 \\n stays"), QStringLiteral("caf\u00e9 \\n stays")},
    };
    QStringList expected;
    for (const Case& c : cases) {
        ASSERT_TRUE(Log::appendLine(*path, c.line));
        expected << c.written;
    }
    QFile file(*path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()), expected.join(QLatin1Char('\n')) + QLatin1Char('\n'));
}

TEST_F(PathsTest, OverwriteReplacesWholeFileWithPrivateMode)
{
    const auto path = Paths::runtimeFile(QStringLiteral("vestibrook-usage-debug.log"));
    ASSERT_TRUE(path);
    ASSERT_TRUE(Log::overwrite(*path, "first report, longer\n"));
    // The second report is shorter than the first, so a tail of the old text would show if the
    // file were written over in place without being cut.
    ASSERT_TRUE(Log::overwrite(*path, "second\n"));
    QFile file(*path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("second\n"));
    EXPECT_EQ(modeOf(*path), 0600u);
}

TEST_F(PathsTest, OverwriteWithTheSameReportLeavesTheFileAlone)
{
    const auto path = Paths::runtimeFile(QStringLiteral("vestibrook-usage-sync.log"));
    ASSERT_TRUE(path);
    // The inode number tells a replaced file from one left alone. 0 stands for a failed stat(),
    // which is ruled out before the numbers are compared.
    const auto inode = [&] {
        struct stat st {};
        return ::stat(QFile::encodeName(*path).constData(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    ASSERT_TRUE(Log::overwrite(*path, "Usage sync: NO CLIENT"));
    const ino_t first = inode();
    ASSERT_NE(first, ino_t(0));
    ASSERT_TRUE(Log::overwrite(*path, "Usage sync: NO CLIENT"));
    EXPECT_EQ(inode(), first);
    // Same length, other text: still replaced.
    ASSERT_TRUE(Log::overwrite(*path, "Usage sync: NO CLIENS"));
    EXPECT_NE(inode(), first);
    QFile file(*path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("Usage sync: NO CLIENS"));
}
