/*
 * Checks how process facts are read from a proc-style folder: mostly a fake tree that the test
 * fills, and towards the end the real /proc. Tests compare listings, lookups and per-process reads
 * with what they put in. The cache fixture adds a clock moved by hand and a recorder of opened
 * files, so a test can check both the answer and the reads it cost. Its order matters: fill the
 * tree, call start(), then move the clock and take counts, as taking a count empties the recorder.
 */
#include "platform/ProcessTable.h"

#include "support/FakeProcTree.h"
#include "support/FileOpenRecorder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

// Keeps the order of the listing, so a caller that matches with ElementsAre checks the sorting as
// well as the pids.
QList<pid_t> pids(const QList<ProcessInfo>& processes)
{
    QList<pid_t> result;
    for (const auto& p : processes)
        result.append(p.pid);
    return result;
}

// A table whose clock the test moves, over a tree the test fills first: the files it opens are
// recorded from `start` on, and only in the folders of processes added before it.
class ProcessTableCacheTest : public ::testing::Test {
protected:
    // Must run before statReads(), which goes through the recorder created here.
    void start()
    {
        // The clock reads the fixture's member at each call, so a test ages the cached listings by
        // adding to now instead of sleeping.
        table = tree.table([this] { return now; });
        opens.emplace(tree.root());
    }

    /// The stat files opened since the last call.
    [[nodiscard]] qsizetype statReads() { return opens->take().files.filter(QStringLiteral("/stat")).size(); }

    FakeProcTree tree;
    std::shared_ptr<ProcessTable> table;
    // A fixed start, independent of real time. One hour past the epoch keeps it apart from a
    // default time_point.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
    std::optional<FileOpenRecorder> opens;
};

}  // namespace

TEST(ProcessTableTest, ListingReadsEveryFieldOfTheFakeTree)
{
    FakeProcTree tree;
    tree.add(FakeProcess(1, QStringLiteral("systemd")).parent(0).args({QStringLiteral("/sbin/init")}));
    // Group 812 differs from the terminal's foreground group 900, so this shell counts as being in
    // the background.
    tree.add(FakeProcess(812, QStringLiteral("bash")).parent(700).tty(3).group(812).foreground(900)
                 .args({QStringLiteral("-bash")}).exe(QStringLiteral("/usr/bin/bash")));
    // Command names may hold spaces and parentheses; the fields after them must still line up.
    tree.add(FakeProcess(900, QStringLiteral("odd) (name")).parent(812).tty(300).group(900).started(250)
                 .args({QStringLiteral("claude"), QStringLiteral("--resume"), QStringLiteral("a b")})
                 .exe(QStringLiteral("/opt/claude/bin/claude")));
    // With no arguments, executable or terminal set, this entry looks like a kernel thread and
    // exercises the fallbacks checked below.
    tree.add(FakeProcess(2, QStringLiteral("kthreadd")).parent(0));
    QDir(tree.root()).mkpath(QStringLiteral("self"));   // not a pid
    QDir(tree.root()).mkpath(QStringLiteral("4242"));   // vanished between listing and reading

    // The result is sorted by pid although 2 was added last. The folder "self" is skipped because
    // it is no number, and 4242 because it holds no stat file to read.
    const auto snap = tree.table()->snapshot();
    EXPECT_THAT(pids(snap->processes), ElementsAre(1, 2, 812, 900));

    const ProcessInfo* claude = snap->find(900);
    ASSERT_NE(claude, nullptr);
    // The name has to run up to the last closing parenthesis. Cutting at the first would give
    // "odd" and take the parent pid from the wrong column.
    EXPECT_EQ(claude->name, QStringLiteral("odd) (name"));
    EXPECT_EQ(claude->ppid, 812);
    EXPECT_EQ(claude->uid, ::getuid());
    EXPECT_EQ(claude->arguments, QStringList({"claude", "--resume", "a b"}));
    EXPECT_EQ(claude->executableName(), QStringLiteral("claude"));
    EXPECT_EQ(claude->commandLine(), QStringLiteral("claude --resume a b"));
    // The device field of a stat line keeps the low eight bits of the minor number apart from the
    // higher ones. 300 needs both parts, which terminal 3 does not.
    EXPECT_EQ(claude->tty, QStringLiteral("/dev/pts/300"));
    EXPECT_EQ(claude->processGroup, 900);
    EXPECT_EQ(claude->terminalForegroundGroup, 900);
    EXPECT_TRUE(claude->isInForeground());
    // The start is given in clock ticks after boot: at 100 ticks a second, 250 ticks are 2500 ms,
    // added to the boot time in milliseconds.
    EXPECT_EQ(claude->startTime.toMSecsSinceEpoch(),
              FakeProcTree::bootTime * 1000 + 250 * 1000 / ::sysconf(_SC_CLK_TCK));

    const ProcessInfo* shell = snap->find(812);
    ASSERT_NE(shell, nullptr);
    EXPECT_EQ(shell->tty, QStringLiteral("/dev/pts/3"));
    EXPECT_FALSE(shell->isInForeground());

    const ProcessInfo* kernel = snap->find(2);
    ASSERT_NE(kernel, nullptr);
    EXPECT_FALSE(kernel->tty.has_value());
    EXPECT_FALSE(kernel->terminalForegroundGroup.has_value());
    EXPECT_FALSE(kernel->executablePath.has_value());
    // With no executable path and no arguments, the name from stat serves as the executable name,
    // and the command line shows it in brackets.
    EXPECT_EQ(kernel->executableName(), QStringLiteral("kthreadd"));
    EXPECT_EQ(kernel->commandLine(), QStringLiteral("[kthreadd]"));

    // A process that ended before it could be read is left out altogether, not listed with blank
    // fields.
    EXPECT_EQ(snap->find(4242), nullptr);
}

TEST(ProcessTableTest, SnapshotQueries)
{
    FakeProcTree tree;
    tree.add(FakeProcess(1, QStringLiteral("systemd")).parent(0));
    tree.add(FakeProcess(10, QStringLiteral("kitty")).parent(1));
    tree.add(FakeProcess(11, QStringLiteral("zsh")).parent(10).tty(4));
    tree.add(FakeProcess(12, QStringLiteral("claude")).parent(11).tty(4));
    tree.add(FakeProcess(13, QStringLiteral("claude")).parent(11).tty(5));
    tree.add(FakeProcess(14, QStringLiteral("claude-code")).parent(11));
    // A parent loop (impossible in a real tree) must not hang the walk.
    tree.add(FakeProcess(20, QStringLiteral("a")).parent(21));
    tree.add(FakeProcess(21, QStringLiteral("b")).parent(20));

    const auto snap = tree.table()->snapshot();
    EXPECT_THAT(pids(snap->named(QStringLiteral("claude"))), ElementsAre(12, 13));
    const auto names = tree.table()->names();
    EXPECT_THAT(names->named(QStringLiteral("claude")), ElementsAre(12, 13));
    // named() wants the whole name, so it leaves out claude-code; namedLike() also accepts this
    // longer one.
    EXPECT_THAT(names->namedLike(QStringLiteral("claude")), ElementsAre(12, 13, 14));
    EXPECT_TRUE(names->namedLike(QStringLiteral("codex")).isEmpty());
    EXPECT_THAT(pids(snap->children(11)), ElementsAre(12, 13, 14));
    EXPECT_THAT(pids(snap->onTerminal(QStringLiteral("/dev/pts/4"))), ElementsAre(11, 12));
    // The terminal may be given with or without the leading /dev/.
    EXPECT_THAT(pids(snap->onTerminal(QStringLiteral("pts/5"))), ElementsAre(13));
    // Nearest parent first. The walk stops after 1 because its parent 0 is not in the listing, and
    // the optional second argument caps how many ancestors are returned.
    EXPECT_THAT(snap->ancestors(12), ElementsAre(11, 10, 1));
    EXPECT_THAT(snap->ancestors(12, 2), ElementsAre(11, 10));
    // 20 leads to 21, and 21 leads back to 20. The walk ends there and does not list the starting
    // process as its own ancestor.
    EXPECT_THAT(snap->ancestors(20), ElementsAre(21));
    EXPECT_TRUE(snap->ancestors(999).isEmpty());
}

TEST(ProcessTableTest, PerProcessFacts)
{
    FakeProcTree tree;
    tree.add(FakeProcess(50, QStringLiteral("codex"))
                 .cwd(QStringLiteral("/home/u/project"))
                 .env(QStringLiteral("TERM"), QStringLiteral("xterm-256color"))
                 .env(QStringLiteral("OPTS"), QStringLiteral("a=b c"))
                 .open(QStringLiteral("/dev/pts/7"))
                 .open(QStringLiteral("socket:[12345]"))
                 .open(QStringLiteral("/home/u/.codex/sessions/x.jsonl"))
                 .open(QStringLiteral("/home/u/.codex/sessions/x.jsonl"))
                 .open(QStringLiteral("pipe:[99]"))
                 .open(QStringLiteral("/home/u/old.log (deleted)")));
    tree.add(FakeProcess(51, QStringLiteral("tail")).open(QStringLiteral("/home/u/.codex/sessions/x.jsonl")));
    tree.add(FakeProcess(52, QStringLiteral("cat")).cwd(QStringLiteral("/gone (deleted)")));
    const auto table = tree.table();

    EXPECT_EQ(table->workingDirectory(50), QStringLiteral("/home/u/project"));
    // The kernel marks a removed folder by adding " (deleted)" to the link, so the text is no
    // usable path and no value is returned.
    EXPECT_FALSE(table->workingDirectory(52).has_value());
    EXPECT_FALSE(table->workingDirectory(999).has_value());

    const auto env = table->environment(50);
    ASSERT_TRUE(env.has_value());
    EXPECT_EQ(env->value(QStringLiteral("TERM")), QStringLiteral("xterm-256color"));
    // An entry is split at its first equals sign, so "OPTS=a=b c" gives the key OPTS and keeps the
    // second sign in the value.
    EXPECT_EQ(env->value(QStringLiteral("OPTS")), QStringLiteral("a=b c"));
    EXPECT_EQ(env->size(), 2);
    EXPECT_FALSE(table->environment(999).has_value());

    // Six descriptors give two paths: the socket and the pipe are not files, the deleted log is
    // dropped, and the file opened twice appears once.
    EXPECT_THAT(table->openFiles(50),
                UnorderedElementsAre(QStringLiteral("/dev/pts/7"), QStringLiteral("/home/u/.codex/sessions/x.jsonl")));
    // The doubled slash shows that the path asked for is normalized before it is compared with the
    // descriptor links.
    EXPECT_THAT(table->processesWithFileOpen(QStringLiteral("/home/u/.codex//sessions/x.jsonl")), ElementsAre(50, 51));
    EXPECT_THAT(table->processesWithFileOpen(QStringLiteral("/dev/pts/7")), ElementsAre(50));
    {
        FileOpenRecorder opens(tree.root());
        // Process 50 has the file open too but is not a candidate, so it is missing from the
        // answer. 999 does not exist and is passed over without an error.
        EXPECT_THAT(table->processesWithFileOpen(QStringLiteral("/home/u/.codex/sessions/x.jsonl"), {52, 51, 999}),
                    ElementsAre(51));
        EXPECT_THAT(opens.take().folders.filter(QStringLiteral("/fd")),
                    UnorderedElementsAre(tree.root() + QStringLiteral("/52/fd"), tree.root() + QStringLiteral("/51/fd")))
            << "only the candidates' descriptors are read";
    }
    EXPECT_TRUE(table->processesWithFileOpen(QStringLiteral("/home/u/old.log")).isEmpty());

    EXPECT_EQ(table->process(51)->name, QStringLiteral("tail"));
    EXPECT_FALSE(table->process(999).has_value());
}

TEST_F(ProcessTableCacheTest, ListingIsCachedForTheAgeTheCallerAccepts)
{
    tree.add(FakeProcess(1, QStringLiteral("init")).parent(0));
    start();

    const auto first = table->snapshot();
    tree.add(FakeProcess(2, QStringLiteral("new")));
    now += 3s;
    // Comparing the pointers shows that the same listing object came back, not an equal one read
    // again.
    EXPECT_EQ(table->snapshot(), first) << "a listing exactly 3 s old is still served";
    // The listing is 3 s old and 5 s is accepted, so process 2 is not seen yet.
    EXPECT_EQ(table->snapshot(5s)->processes.size(), 1);
    EXPECT_EQ(table->snapshot(1s)->processes.size(), 2) << "a caller asking for 1 s gets a fresh listing";

    const auto second = table->snapshot();
    tree.remove(2);
    EXPECT_EQ(table->snapshot(), second);
    // The clock has not moved since the last read, so the cached listing's age is zero. It still
    // must not be served, or the removed process 2 would stay visible.
    EXPECT_EQ(table->snapshot(0ms)->processes.size(), 1) << "zero always reads anew";
}

// The refresh's probes ask for names several times a pass; one read of the stat files serves them.
TEST_F(ProcessTableCacheTest, NamesAreReadOnceForTheirLifetimeAndAListingThatYoungAnswersThem)
{
    tree.add(FakeProcess(1, QStringLiteral("init")).parent(0));
    tree.add(FakeProcess(7, QStringLiteral("codex")));
    start();

    const auto first = table->names();
    now += 3s;
    EXPECT_EQ(table->names(), first);
    EXPECT_EQ(statReads(), 2) << "each process's stat once";

    // The names are now 4 s old, past the 3 s for which they were served above, so the next answer
    // without a read can come only from the listing taken here.
    now += 1s;
    (void)table->snapshot();
    (void)statReads();
    EXPECT_THAT(table->names()->named(QStringLiteral("codex")), ElementsAre(7));
    EXPECT_EQ(statReads(), 0) << "the younger listing answers";

    tree.remove(7);
    (void)statReads();
    now += 4s;
    EXPECT_TRUE(table->names()->named(QStringLiteral("codex")).isEmpty());
    // This is the second names read of process 1, 8 s after the first. From then on its name
    // counts as settled, which is why the next pass opens no stat file.
    EXPECT_EQ(statReads(), 1);
    EXPECT_EQ(table->names(0ms)->processes.size(), 1) << "zero always lists anew";
    EXPECT_EQ(statReads(), 0) << "a name read twice a second apart is not read again";
}

namespace {

// The process whose stat file is rewritten keeps its folder, as a process that execs keeps its pid.
void rewriteStatInPlace(const FakeProcTree& tree, pid_t pid, const QByteArray& from, const QByteArray& to)
{
    // These opens lie under the recorded root too, so callers empty the recorder afterwards,
    // before they count the table's own reads.
    QFile file(tree.root() + QLatin1Char('/') + QString::number(pid) + QStringLiteral("/stat"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray stat = file.readAll();
    file.close();
    // Without this check a stat line in another form would be written back unchanged. A failed
    // ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(stat.contains(from));
    stat.replace(from, to);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The file is flushed and closed when it goes out of scope at the end of the helper, before
    // the caller lists again.
    file.write(stat);
}

}  // namespace

// An idle poll asks for the names every few seconds: it lists the pids, reads no stat file of a
// process it already named, and still sees every process that starts, execs or ends.
TEST_F(ProcessTableCacheTest, ANamesReadOnlyReadsTheProcessesThatMayHaveChanged)
{
    tree.add(FakeProcess(1, QStringLiteral("init")).parent(0));
    tree.add(FakeProcess(5, QStringLiteral("bash")));
    tree.add(FakeProcess(6, QStringLiteral("zsh")));
    start();
    // Zero age forces a pass at each call, so the read counts below show what a pass costs and not
    // what the cache hid.
    const auto codex = [&] { return table->names(0ms)->named(QStringLiteral("codex")); };

    (void)table->names(0ms);
    EXPECT_EQ(statReads(), 3);
    // A listing may come between a fork and its exec: a new process is named again a second on.
    rewriteStatInPlace(tree, 6, "(zsh)", "(codex)");
    (void)statReads();
    now += 1s;
    EXPECT_THAT(codex(), ElementsAre(6));
    // All three were new at the first pass, so all three are read again, not just the one that
    // changed.
    EXPECT_EQ(statReads(), 3);
    now += 10s;
    EXPECT_THAT(codex(), ElementsAre(6));
    EXPECT_EQ(statReads(), 0) << "nothing can have changed";

    tree.add(FakeProcess(9, QStringLiteral("codex")));
    tree.remove(6);
    EXPECT_THAT(codex(), ElementsAre(9)) << "a process that starts or ends shows at once";
    // Process 9 was added after the recorder started, so its own read is not counted. Zero means
    // that 1 and 5 were left alone.
    EXPECT_EQ(statReads(), 0);

    // A long-lived process that execs keeps its pid and folder; every name is read once a minute.
    rewriteStatInPlace(tree, 5, "(bash)", "(codex)");
    (void)statReads();
    now += 60s;
    EXPECT_THAT(codex(), ElementsAre(5, 9));
    // The two reads are 1 and 5: process 6 is gone, and 9 lies outside what the recorder watches.
    EXPECT_EQ(statReads(), 2);
}

// The terminal lookups run at each permission request: they read in full only the processes
// that have a terminal, and do not look again at one known to have none until the full read a
// minute on. Their pass names every process too.
TEST_F(ProcessTableCacheTest, TerminalProcessesReadOnlyTheProcessesThatHaveATerminal)
{
    tree.add(FakeProcess(1, QStringLiteral("init")).parent(0));
    tree.add(FakeProcess(5, QStringLiteral("bash")).tty(3).args({QStringLiteral("-bash")})
                 .exe(QStringLiteral("/usr/bin/bash")).started(250));
    tree.add(FakeProcess(6, QStringLiteral("daemon")).args({QStringLiteral("daemon")}));
    // The name holds a closing parenthesis and a 0, so a terminal check that ended the name too
    // early could take this process for one without a terminal.
    tree.add(FakeProcess(7, QStringLiteral("odd) 0 (name")).tty(300).args({QStringLiteral("claude")}));
    // Taken before start(), while there is no recorder yet, so its reads are not counted.
    const std::shared_ptr<const ProcessSnapshot> full = tree.table()->snapshot();
    start();
    // "<processes' stat files read> <argument lists read>"
    const auto reads = [&] {
        // The pattern wants a numbered folder and nothing after "stat", so a stat file at the root
        // or a status file does not count.
        const QStringList files = opens->take().files;
        return std::pair(files.filter(QRegularExpression(QStringLiteral("/[0-9]+/stat$"))).size(),
                         files.filter(QStringLiteral("/cmdline")).size());
    };

    const auto first = table->terminalProcesses(0ms);
    EXPECT_THAT(pids(first->processes), ElementsAre(5, 7));
    EXPECT_EQ(*first->find(5), *full->find(5)) << "every field, as the full listing reads it";
    // The first pass has to open all four stat files to learn who has a terminal, but reads
    // arguments only for 5 and 7.
    EXPECT_EQ(reads(), std::pair(4LL, 2LL));
    now += 1s;
    EXPECT_THAT(pids(table->terminalProcesses(0ms)->processes), ElementsAre(5, 7));
    EXPECT_EQ(reads(), std::pair(4LL, 2LL)) << "a new process is read again a second on, past its exec";
    now += 10s;
    EXPECT_THAT(pids(table->terminalProcesses(0ms)->processes), ElementsAre(5, 7));
    // 11 s after the first pass, 1 and 6 are known to have no terminal and are skipped, while 5
    // and 7 are read in full again.
    EXPECT_EQ(reads(), std::pair(2LL, 2LL)) << "only the processes with a terminal";
    EXPECT_EQ(table->names()->processes.size(), 4) << "the pass named them all";
    EXPECT_EQ(reads(), std::pair(0LL, 0LL));

    tree.add(FakeProcess(8, QStringLiteral("codex")).tty(5));
    tree.remove(7);
    EXPECT_THAT(pids(table->terminalProcesses(0ms)->processes), ElementsAre(5, 8)) << "starts and ends show at once";
    // Taking a terminal long after it started is rare (a session leader opening one): seen at the
    // full read.
    rewriteStatInPlace(tree, 6, " 6 6 0 -1 ", " 6 6 34825 6 ");
    (void)reads();
    // Still within the minute, process 6 is remembered as having no terminal, so its changed stat
    // line goes unnoticed.
    now += 10s;
    EXPECT_THAT(pids(table->terminalProcesses(0ms)->processes), ElementsAre(5, 8));
    now += 60s;
    EXPECT_THAT(pids(table->terminalProcesses(0ms)->processes), ElementsAre(5, 6, 8));
    // The rewritten field 34825 is 136 * 256 + 9: major number 136 belongs to the pts terminals
    // and minor number 9 gives the name.
    EXPECT_EQ(table->terminalProcesses(0ms)->find(6)->tty, QStringLiteral("/dev/pts/9"));

    // Ages the last terminal pass by 10 s, so that the full listing taken next is the younger of
    // the two.
    now += 10s;
    (void)table->snapshot();
    (void)reads();
    EXPECT_THAT(pids(table->terminalProcesses()->processes), ElementsAre(5, 6, 8));
    EXPECT_EQ(reads(), std::pair(0LL, 0LL)) << "the younger listing answers";
}

TEST(ProcessTableTest, MissingRootGivesEmptyAnswers)
{
    ProcessTable table(QStringLiteral("/nonexistent/proc"));
    // Even with no folder to list, snapshot() returns an object that can be dereferenced, here
    // with no processes in it.
    EXPECT_TRUE(table.snapshot()->processes.isEmpty());
    EXPECT_FALSE(table.process(1).has_value());
    EXPECT_TRUE(table.openFiles(1).isEmpty());
    EXPECT_TRUE(table.processesWithFileOpen(QStringLiteral("/etc/passwd")).isEmpty());
    EXPECT_TRUE(table.names()->processes.isEmpty());
}

TEST(ProcessTableTest, SystemTableCanBeReplacedByAFakeTree)
{
    FakeProcTree tree;
    tree.add(FakeProcess(77, QStringLiteral("gemini")));
    {
        // Replaces the shared system table for this block only; when the object goes out of scope,
        // /proc is back, as the last check shows.
        ScopedSystemProcessTable scoped(tree);
        EXPECT_EQ(ProcessTable::system()->root(), tree.root());
        EXPECT_THAT(pids(ProcessTable::system()->snapshot()->processes), ElementsAre(77));
    }
    EXPECT_EQ(ProcessTable::system()->root(), QStringLiteral("/proc"));
}

// The real /proc: this test process itself.
TEST(ProcessTableTest, RealProcShowsThisProcess)
{
    QTemporaryDir dir;
    // Stays open until the end of the test, because its descriptor has to be present when the open
    // files are read below.
    QFile held(dir.filePath(QStringLiteral("held.log")));
    ASSERT_TRUE(held.open(QIODevice::WriteOnly));
    ProcessTable table;
    const auto snap = table.snapshot(0ms);
    const ProcessInfo* self = snap->find(::getpid());
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->ppid, ::getppid());
    EXPECT_EQ(self->uid, ::getuid());
    EXPECT_EQ(self->processGroup, ::getpgrp());
    EXPECT_EQ(self->executablePath, QCoreApplication::applicationFilePath());
    EXPECT_FALSE(self->arguments.isEmpty());
    EXPECT_FALSE(self->isZombie);
    EXPECT_TRUE(self->startTime.isValid());
    EXPECT_LE(self->startTime, QDateTime::currentDateTime());
    EXPECT_GT(snap->processes.size(), 1);

    EXPECT_EQ(table.workingDirectory(::getpid()), QDir::currentPath());
    // The descriptor links hold resolved paths, so the expected path is made canonical in case the
    // temporary folder lies behind a symbolic link.
    EXPECT_TRUE(table.openFiles(::getpid()).contains(QFileInfo(held.fileName()).canonicalFilePath()));
    EXPECT_TRUE(table.processesWithFileOpen(held.fileName()).contains(::getpid()));
    // The kernel shows the environment the process was started with, so this holds as long as the
    // test program has not changed PATH itself.
    EXPECT_EQ(table.environment(::getpid())->value(QStringLiteral("PATH")),
              qEnvironmentVariable("PATH"));
}

TEST(ProcessTableTest, AnExitedChildNotYetReapedIsAZombie)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit() skips the exit handlers and stdio buffers copied from the parent, so the child does
    // not repeat the test program's output or cleanup.
    if (child == 0)
        ::_exit(0);
    ProcessTable table;
    std::optional<ProcessInfo> exited;
    // Looks up to 500 times, 10 ms apart, so for about 5 s. Waiting with waitpid() instead would
    // reap the child and remove the very entry the test wants to see.
    for (int look = 0; look < 500 && !(exited && exited->isZombie); ++look) {
        ::usleep(10000);
        exited = table.process(child);
    }
    ASSERT_TRUE(exited);
    EXPECT_TRUE(exited->isZombie);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(table.process(child)) << "gone once reaped";
}
