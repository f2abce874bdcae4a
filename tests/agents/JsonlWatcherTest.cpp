#include "agents/JsonlWatcher.h"

#include "platform/Clock.h"
#include "platform/ProcessTable.h"
#include "platform/SerialQueue.h"
#include "transcripts/Caches.h"
#include "transcripts/FolderChangeJournal.h"

#include "support/EventLoop.h"
#include "support/FakeProcTree.h"
#include "support/TempHome.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <latch>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

namespace {

const QByteArray kUserLine = "{\"type\":\"user\"}\n";

// Real timers; a time that can be pinned or moved ahead from the test thread while the
// watcher's queue reads it.
class SettableClock final : public Clock {
public:
    QDateTime now() const override
    {
        const qint64 fixed = fixedMs.load();
        return QDateTime::fromMSecsSinceEpoch(fixed ? fixed : QDateTime::currentMSecsSinceEpoch() + offsetMs.load(),
                                              Qt::UTC);
    }
    std::unique_ptr<ClockTimer> startTimer(std::chrono::milliseconds interval, bool repeats,
                                           std::function<void()> work) override
    {
        return Clock::system()->startTimer(interval, repeats, std::move(work));
    }

    std::atomic<qint64> fixedMs{0};
    std::atomic<qint64> offsetMs{0};
};

void setModified(const QString& path, qint64 msecsSinceEpoch)
{
    const timespec when{time_t(msecsSinceEpoch / 1000), long(msecsSinceEpoch % 1000) * 1'000'000};
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0) << path.toStdString();
}

QString codexDayFolder(const QDate& day)
{
    return QStringLiteral(".codex/sessions/%1/%2/%3")
        .arg(day.year(), 4, 10, QLatin1Char('0'))
        .arg(day.month(), 2, 10, QLatin1Char('0'))
        .arg(day.day(), 2, 10, QLatin1Char('0'));
}

class JsonlWatcherTest : public TempHomeTest {
protected:
    JsonlWatcherTest()
    {
        ConversationReader::resetCachesForTesting();
        QDir().mkpath(tempHome.path(QStringLiteral(".claude/projects")));
        QDir().mkpath(tempHome.path(QStringLiteral(".codex/sessions")));
        settings.temporaryDirectories = QStringList{tempHome.temp()};
    }

    ~JsonlWatcherTest() override { watcher.reset(); }

    // Starts a watcher that records every report, and waits for its first pass.
    void start()
    {
        watcher = std::make_unique<JsonlWatcher>(journal, settings, clock);
        watcher->onFileActive = [this](const QString& path) {
            reported.append(path);
            reportedAfterMs.append(sinceLastWrite.isValid() ? sinceLastWrite.elapsed() : -1);
            return handled;
        };
        watcher->onChange = [this] { ++changes; };
        watcher->startWatching();
        ASSERT_TRUE(waitUntil([&] { return watcher->snapshot().passes >= 1; }));
    }

    bool waitForReports(qsizetype count, std::chrono::milliseconds timeout = 5s)
    {
        return waitUntil([&] { return reported.size() >= count; }, timeout);
    }

    // No Codex of the machine's own may lend the watcher its open rollouts.
    FakeProcTree noProcesses;
    std::optional<ScopedSystemProcessTable> processes{std::in_place, noProcesses};
    ConversationReader::FolderChangeJournal journal;  // outlives the watcher
    JsonlWatcher::Settings settings;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::unique_ptr<JsonlWatcher> watcher;
    QStringList reported;
    QList<qint64> reportedAfterMs;
    QElapsedTimer sinceLastWrite;
    bool handled = true;
    int changes = 0;
};

}  // namespace

TEST_F(JsonlWatcherTest, NewTranscriptsAreAnnouncedOnceAndEachBurstOfWritesIsReportedOnce)
{
    settings.fileDebounce = 150ms;  // wide enough that 20 ms gaps stay one burst on a loaded machine
    start();

    const QString claude = tempHome.path(QStringLiteral(".claude/projects/-home-u-app/5f0c.jsonl"));
    const QString codex =
        tempHome.path(codexDayFolder(clock->now().toLocalTime().date()) + QStringLiteral("/rollout-1-ab12.jsonl"));
    QDir().mkpath(QFileInfo(claude).path());
    QDir().mkpath(QFileInfo(codex).path());
    appendBytes(claude, kUserLine);
    appendBytes(codex, kUserLine);

    // Found by the pass that the new folders start, announced once each.
    ASSERT_TRUE(waitForReports(2));
    processEventsFor(400ms);
    EXPECT_THAT(reported, UnorderedElementsAre(claude, codex));
    EXPECT_THAT(watcher->snapshot().watchedFiles, UnorderedElementsAre(claude, codex));

    // Both files written together, three times 20 ms apart: one report each, after the quiet.
    reported.clear();
    reportedAfterMs.clear();
    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            QThread::msleep(20);
        sinceLastWrite.start();
        appendBytes(claude, kUserLine);
        appendBytes(codex, kUserLine);
    }
    ASSERT_TRUE(waitForReports(2));
    processEventsFor(400ms);
    EXPECT_THAT(reported, UnorderedElementsAre(claude, codex));
    for (const qint64 after : std::as_const(reportedAfterMs))
        EXPECT_GE(after, 149);
    EXPECT_EQ(changes, 0);
}

// An agent run for the first time makes its whole folder path, day folders included, and writes
// its first transcript at once: it is announced long before the wide pass, and its writes after.
TEST_F(JsonlWatcherTest, RolloutInFoldersMadeAfterTheStartIsAnnouncedAtOnce)
{
    const QString codexHome = tempHome.path(QStringLiteral(".codex"));
    for (const QString& existing : {QString(), QStringLiteral(".codex"), QStringLiteral(".codex/sessions")}) {
        SCOPED_TRACE(existing.isEmpty() ? "nothing of Codex's" : existing.toStdString());
        watcher.reset();
        ConversationReader::resetCachesForTesting();
        ASSERT_TRUE(QDir(codexHome).removeRecursively());
        if (!existing.isEmpty()) {
            ASSERT_TRUE(QDir().mkpath(tempHome.path(existing)));
        }
        reported.clear();
        start();

        const QString rollout = tempHome.path(codexDayFolder(clock->now().toLocalTime().date()) +
                                              QStringLiteral("/rollout-%1.jsonl").arg(existing.size()));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(rollout).path()));
        appendBytes(rollout, kUserLine);
        ASSERT_TRUE(waitForReports(1, 2s));
        EXPECT_THAT(reported, UnorderedElementsAre(rollout));

        appendBytes(rollout, kUserLine);
        EXPECT_TRUE(waitForReports(2, 2s));
    }
}

TEST_F(JsonlWatcherTest, OnChangeRunsOnlyWhenOnFileActiveDoesNotTakeTheReport)
{
    const QString transcript = tempHome.write(QStringLiteral(".claude/projects/-p/s.jsonl"), "{}\n");
    start();
    processEventsFor(200ms);
    EXPECT_TRUE(reported.isEmpty()) << "active at start: watched, not announced";

    struct Case {
        const char* name;
        bool installOnFileActive;
        bool handled;
        int expectedChanges;
    };
    const Case cases[] = {{"handled", true, true, 0}, {"declined", true, false, 1}, {"no handler", false, false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        handled = c.handled;
        int calls = 0;
        changes = 0;
        watcher->onFileActive = c.installOnFileActive
            ? std::function<bool(const QString&)>([&](const QString&) {
                  ++calls;
                  return handled;
              })
            : nullptr;
        appendBytes(transcript, kUserLine);
        waitUntil([&] { return calls + changes > 0; }, 3s);
        processEventsFor(150ms);
        EXPECT_EQ(calls, c.installOnFileActive ? 1 : 0);
        EXPECT_EQ(changes, c.expectedChanges);
    }
}

TEST_F(JsonlWatcherTest, TranscriptUntouchedBeyondTheWindowLosesItsWatchAndIsAnnouncedWhenWrittenAgain)
{
    settings.wideScanInterval = 200ms;
    settings.activeFileWindow = 30s;
    settings.knownFileWatchRetention = 60s;
    settings.attrCacheTTL = 0ms;  // the test moves modification times behind the cache's back
    const QString transcript = tempHome.write(QStringLiteral(".claude/projects/-p/s.jsonl"), "{}\n");
    start();
    ASSERT_TRUE(watcher->snapshot().watchedFiles.contains(transcript));

    setModified(transcript, QDateTime::currentMSecsSinceEpoch() - 61'000);
    ASSERT_TRUE(waitUntil([&] { return !watcher->snapshot().knownFiles.contains(transcript); }));
    EXPECT_FALSE(watcher->snapshot().watchedFiles.contains(transcript));
    EXPECT_TRUE(reported.isEmpty());

    // Its write goes unseen until a pass finds it active again, then it is watched and announced.
    appendBytes(transcript, kUserLine);
    ASSERT_TRUE(waitForReports(1));
    processEventsFor(300ms);
    EXPECT_THAT(reported, UnorderedElementsAre(transcript));
    EXPECT_TRUE(watcher->snapshot().watchedFiles.contains(transcript));
}

TEST_F(JsonlWatcherTest, WidePassFindsEachAgentsActiveTranscripts)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch() / 1000 * 1000;
    clock->fixedMs = now;
    const QDate today = clock->now().toLocalTime().date();
    struct File {
        QString relative;
        qint64 ageMs;
        bool active;
    };
    const File files[] = {
        {QStringLiteral(".claude/projects/-p-a/recent.jsonl"), 10'000, true},
        {QStringLiteral(".claude/projects/-p-a/at-cutoff.jsonl"), 300'000, false},
        {QStringLiteral(".claude/projects/-p-a/just-inside.jsonl"), 299'999, true},
        {QStringLiteral(".claude/projects/-p-a/notes.txt"), 0, false},
        {QStringLiteral(".claude/projects/-p-a/subagents/agent-1.jsonl"), 0, false},
        {QStringLiteral(".claude/projects/-home-u--claude-mem-observer-sessions/o.jsonl"), 0, false},
        {QStringLiteral(".claude/projects/stray.jsonl"), 0, false},
        {codexDayFolder(today.addDays(-2)) + QStringLiteral("/rollout-a.jsonl"), 0, true},
        {codexDayFolder(today.addDays(-3)) + QStringLiteral("/rollout-b.jsonl"), 0, false},
        {QStringLiteral(".gemini/tmp/h1/chats/session-1.json"), 0, true},
        {QStringLiteral(".gemini/tmp/h1/logs.json"), 0, false},
        {QStringLiteral(".factory/projects/-p/d.jsonl"), 0, true},
        {QStringLiteral(".copilot/session-state/s1/events.jsonl"), 0, true},
        {QStringLiteral(".copilot/session-state/s1/other.jsonl"), 0, false},
        {QStringLiteral(".copilot/session-state/s2.jsonl"), 0, true},
    };
    QSet<QString> expected;
    for (const File& file : files) {
        const QString path = tempHome.write(file.relative, "{}\n");
        setModified(path, now - file.ageMs);
        if (file.active)
            expected.insert(path);
    }

    start();
    const auto snapshot = watcher->snapshot();
    EXPECT_EQ(snapshot.knownFiles, expected);
    EXPECT_EQ(snapshot.watchedFiles, expected);
    for (const QString& folder : {QStringLiteral(".claude/projects/-p-a"), codexDayFolder(today.addDays(-2)),
                                  QStringLiteral(".gemini/tmp/h1"), QStringLiteral(".gemini/tmp/h1/chats"),
                                  QStringLiteral(".factory/projects/-p"), QStringLiteral(".copilot/session-state/s1")})
        EXPECT_TRUE(snapshot.watchedDirectories.contains(tempHome.path(folder))) << folder.toStdString();
    for (const QString& folder : {QStringLiteral(".claude/projects/-home-u--claude-mem-observer-sessions"),
                                  codexDayFolder(today.addDays(-3))})
        EXPECT_FALSE(snapshot.watchedDirectories.contains(tempHome.path(folder))) << folder.toStdString();
}

TEST_F(JsonlWatcherTest, FolderChangesInABurstStartOneNarrowPassThatSeesNewProjectFolders)
{
    tempHome.write(QStringLiteral(".claude/projects/-p/s.jsonl"), "{}\n");
    start();
    const auto before = watcher->snapshot();

    for (const char* name : {"-new-a", "-new-b", "-new-c"})
        QDir().mkpath(tempHome.path(QStringLiteral(".claude/projects/") + QLatin1String(name)));
    ASSERT_TRUE(waitUntil([&] { return watcher->snapshot().passes > before.passes; }));
    processEventsFor(500ms);

    const auto after = watcher->snapshot();
    EXPECT_EQ(after.passes, before.passes + 1);
    EXPECT_EQ(after.widePasses, before.widePasses);
    for (const char* name : {"-new-a", "-new-b", "-new-c"})
        EXPECT_TRUE(after.watchedDirectories.contains(tempHome.path(QStringLiteral(".claude/projects/") + QLatin1String(name))));
}

TEST_F(JsonlWatcherTest, RecreatedProjectFolderIsWatchedAgain)
{
    const QString folder = tempHome.path(QStringLiteral(".claude/projects/-p"));
    tempHome.write(QStringLiteral(".claude/projects/-p/old.jsonl"), "{}\n");
    start();
    ASSERT_TRUE(watcher->snapshot().watchedDirectories.contains(folder));

    ASSERT_TRUE(QDir(folder).removeRecursively());
    ASSERT_TRUE(waitUntil([&] { return !watcher->snapshot().watchedDirectories.contains(folder); }));
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(waitUntil([&] { return watcher->snapshot().watchedDirectories.contains(folder); }));

    // Only the folder's own watch can bring this in before the 30 s wide pass.
    const QString fresh = tempHome.write(QStringLiteral(".claude/projects/-p/new.jsonl"), "{}\n");
    ASSERT_TRUE(waitForReports(1, 3s));
    EXPECT_THAT(reported, UnorderedElementsAre(fresh));
}

TEST_F(JsonlWatcherTest, TranscriptReplacedByRenameIsWatchedAgain)
{
    const QString transcript = tempHome.write(QStringLiteral(".claude/projects/-p/s.jsonl"), "{}\n");
    start();
    const int passes = watcher->snapshot().passes;

    // Replaced whole: the old file's watch goes with it, and the folder's change starts a pass.
    const QString replacement = tempHome.write(QStringLiteral(".claude/projects/-p/s.jsonl.tmp"), "{}\n{}\n");
    ASSERT_EQ(::rename(QFile::encodeName(replacement).constData(), QFile::encodeName(transcript).constData()), 0);
    ASSERT_TRUE(waitUntil([&] { return watcher->snapshot().passes > passes; }));
    processEventsFor(300ms);
    EXPECT_TRUE(reported.isEmpty());

    appendBytes(transcript, kUserLine);
    ASSERT_TRUE(waitForReports(1, 3s));
    EXPECT_THAT(reported, UnorderedElementsAre(transcript));
}

// Readers list a folder or read a file's date again only once the journal says it changed, so
// the watcher must tell it every entry that comes or goes and every write, and stop vouching for
// a folder it no longer watches.
TEST_F(JsonlWatcherTest, JournalHearsOfEveryEntryAndWriteInWatchedFolders)
{
    const QString folder = tempHome.path(QStringLiteral(".claude/projects/-p"));
    const QString old = tempHome.write(QStringLiteral(".claude/projects/-p/old.jsonl"), "{}\n");
    setModified(old, QDateTime::currentMSecsSinceEpoch() - 3'600'000);  // outside the active window: no file watch
    start();
    auto mark = journal.mark();
    ASSERT_TRUE(journal.entriesUnchangedSince(folder, mark));
    ASSERT_TRUE(journal.fileUnchangedSince(old, mark));

    appendBytes(old, kUserLine);
    ASSERT_TRUE(waitUntil([&] { return !journal.fileUnchangedSince(old, mark); }));
    EXPECT_TRUE(journal.entriesUnchangedSince(folder, mark));

    mark = journal.mark();
    tempHome.write(QStringLiteral(".claude/projects/-p/new.jsonl"), "{}\n");
    ASSERT_TRUE(waitUntil([&] { return !journal.entriesUnchangedSince(folder, mark); }));
    EXPECT_TRUE(journal.fileUnchangedSince(old, mark));

    ASSERT_TRUE(QDir(folder).removeRecursively());
    ASSERT_TRUE(waitUntil([&] { return !watcher->snapshot().watchedDirectories.contains(folder); }));
    EXPECT_FALSE(journal.entriesUnchangedSince(folder, journal.mark()));
}

TEST_F(JsonlWatcherTest, AttributesOfFilesNoLongerLookedAtLeaveTheCache)
{
    settings.wideScanInterval = 100ms;
    settings.attrCacheTTL = 50ms;
    for (int i = 0; i < 20; ++i)
        tempHome.write(QStringLiteral(".claude/projects/-p/s%1.jsonl").arg(i), "{}\n");
    start();
    EXPECT_GE(watcher->snapshot().cachedAttributes, 20);

    ASSERT_TRUE(QDir(tempHome.path(QStringLiteral(".claude/projects/-p"))).removeRecursively());
    EXPECT_TRUE(waitUntil([&] { return watcher->snapshot().cachedAttributes == 0; }, 3s));
}

TEST_F(JsonlWatcherTest, LostEventsForceAWidePass)
{
    QFile limitFile(QStringLiteral("/proc/sys/fs/inotify/max_queued_events"));
    const int limit = limitFile.open(QIODevice::ReadOnly) ? limitFile.readAll().trimmed().toInt() : 0;
    if (limit <= 0 || limit > 100'000)
        GTEST_SKIP() << "inotify queue limit " << limit << " is too large to overflow quickly";
    settings.wideScanInterval = 1h;
    start();
    const auto before = watcher->snapshot();

    // Hold the queue so the kernel's event queue fills past its limit.
    {
        const auto release = std::make_shared<std::latch>(1);
        watcher->queueForTesting().async([release] { release->wait(); });
        struct Release {
            std::latch& latch;
            ~Release() { latch.count_down(); }
        } releaseOnExit{*release};
        const QByteArray folder = QFile::encodeName(tempHome.temp());
        for (int i = 0; i < limit + 100; ++i) {
            const QByteArray name = folder + "/f" + QByteArray::number(i);
            const int fd = ::open(name.constData(), O_WRONLY | O_CREAT, 0600);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }
    ASSERT_TRUE(waitUntil([&] { return watcher->snapshot().forcedPasses > before.forcedPasses; }, 10s));
    const auto after = watcher->snapshot();
    EXPECT_EQ(after.forcedPasses, before.forcedPasses + 1);
    EXPECT_EQ(after.widePasses, before.widePasses + 1);
}

TEST_F(JsonlWatcherTest, OldRolloutHeldOpenByCodexIsWatchedOnlyWhileOpen)
{
    settings.wideScanInterval = 300ms;
    const QDate longAgo = clock->now().toLocalTime().date().addDays(-10);
    const QString folder = tempHome.path(codexDayFolder(longAgo));
    const QString rollout = tempHome.write(codexDayFolder(longAgo) + QStringLiteral("/rollout-old.jsonl"), "{}\n");
    const QString codex = tempHome.path(QStringLiteral("bin/codex"));
    QDir().mkpath(QFileInfo(codex).path());
    ASSERT_EQ(::symlink("/bin/bash", QFile::encodeName(codex).constData()), 0);

    // A process named "codex" that holds the rollout open until its input closes.
    processes.reset();
    QProcess holder;
    holder.start(codex, {QStringLiteral("-c"), QStringLiteral("exec 3<\"$0\"; read -r _"), rollout});
    ASSERT_TRUE(holder.waitForStarted());
    const QString fds = QStringLiteral("/proc/%1/fd").arg(holder.processId());
    ASSERT_TRUE(waitUntil([&] {
        for (const QFileInfo& fd : QDir(fds).entryInfoList(QDir::Files | QDir::System))
            if (fd.symLinkTarget() == rollout)
                return true;
        return false;
    }));
    (void)ProcessTable::system()->snapshot(0ms);  // a listing cached by an earlier test would miss it
    start();
    ASSERT_TRUE(waitUntil([&] { return watcher->snapshot().watchedDirectories.contains(folder); }));
    EXPECT_TRUE(watcher->snapshot().watchedFiles.contains(rollout));

    holder.closeWriteChannel();
    ASSERT_TRUE(holder.waitForFinished());
    (void)ProcessTable::system()->snapshot(0ms);
    clock->offsetMs = 6'000;  // past the lifetime of the open-files answer
    ASSERT_TRUE(waitUntil([&] { return !watcher->snapshot().watchedDirectories.contains(folder); }));
    // Written a moment ago, so it stays watched through the retention window.
    EXPECT_TRUE(watcher->snapshot().watchedFiles.contains(rollout));
    EXPECT_TRUE(reported.isEmpty());
}

// A folder of many thousands of transcripts written together once had each one's date kept, each
// watched and each announced. Per folder, only the newest few are active and the dates of a
// bounded number are kept.
TEST_F(JsonlWatcherTest, AFolderOfManyFilesKeepsABoundedNumberOfRecords)
{
    const QString folder = tempHome.path(QStringLiteral(".claude/projects/-home-dev-many"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QByteArray prefix = QFile::encodeName(folder) + "/s";
    for (int i = 0; i < 20'000; ++i) {
        const QByteArray name = prefix + QByteArray::number(i) + ".jsonl";
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const QString newest = folder + QStringLiteral("/s7.jsonl");
    setModified(newest, QDateTime::currentMSecsSinceEpoch() + 60'000);
    settings.wideScanInterval = 200ms;
    start();

    // The first pass, then a timed wide one over what the first left behind.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        const auto snapshot = watcher->snapshot();
        EXPECT_EQ(snapshot.knownFiles.size(), settings.activeFilesPerFolder);
        EXPECT_TRUE(snapshot.knownFiles.contains(newest));
        EXPECT_EQ(snapshot.watchedFiles.size(), settings.activeFilesPerFolder);
        EXPECT_LE(snapshot.cachedAttributes, settings.cachedAttributesPerFolder);
        ASSERT_TRUE(waitUntil([&] { return watcher->snapshot().forcedPasses > snapshot.forcedPasses; }, 10s));
    }
}

namespace {

// Adds an entry to `folder` and removes it, every 100 ms while it lives; through `runAs` (a command
// that runs the rest of its arguments) when one is given.
class EntryTraffic {
public:
    explicit EntryTraffic(const QString& folder, const QStringList& runAs = {})
    {
        const QString script
            = QStringLiteral("while :; do : > \"$0/traffic\"; sleep 0.05; rm -f \"$0/traffic\"; sleep 0.05; done");
        QStringList arguments = runAs;
        arguments << QStringLiteral("/bin/sh") << QStringLiteral("-c") << script << folder;
        const QString program = arguments.takeFirst();
        m_process.start(program, arguments);
        EXPECT_TRUE(m_process.waitForStarted());
    }
    ~EntryTraffic()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    [[nodiscard]] bool isRunning() const { return m_process.state() == QProcess::Running; }

private:
    QProcess m_process;
};

}  // namespace

// Entries that come and go without a pause once held back every pass for as long as they kept
// coming. A pass waits at most the longest debounce after the first change of a burst.
TEST_F(JsonlWatcherTest, AStreamOfFolderChangesHoldsThePassBackNoLongerThanTheLongestDebounce)
{
    settings.directoryDebounce = 300ms;
    settings.longestDebounce = 600ms;
    const QString day = codexDayFolder(clock->now().toLocalTime().date());
    ASSERT_TRUE(QDir().mkpath(tempHome.path(day)));
    start();

    EntryTraffic traffic(tempHome.temp());
    processEventsFor(300ms);
    const QString rollout = tempHome.write(day + QStringLiteral("/rollout-2-cd34.jsonl"), kUserLine);
    ASSERT_TRUE(waitForReports(1, 3s));
    EXPECT_THAT(reported, UnorderedElementsAre(rollout));
    EXPECT_TRUE(traffic.isRunning());
}

// Any user may add and remove entries in /tmp: another user's entries there are not heard at all.
TEST_F(JsonlWatcherTest, AnotherUsersEntriesInTheSharedTemporaryFolderAreNotHeard)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "another user's entries need root to make";
    // A folder open to everyone, as /tmp is.
    const QString shared = tempHome.root() + QStringLiteral("/shared-tmp");
    ASSERT_TRUE(QDir().mkpath(shared));
    ASSERT_EQ(::chmod(QFile::encodeName(tempHome.root()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    settings.temporaryDirectories = QStringList{shared};
    settings.directoryDebounce = 300ms;
    settings.longestDebounce = 1h;  // only the owner rule can let the pass through
    const QString day = codexDayFolder(clock->now().toLocalTime().date());
    ASSERT_TRUE(QDir().mkpath(tempHome.path(day)));
    start();

    EntryTraffic traffic(shared, {QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"),
                                  QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"), QStringLiteral("--")});
    ASSERT_TRUE(waitUntil([&] { return QDir(shared).entryList(QDir::Files).contains(QStringLiteral("traffic")); }, 3s))
        << "the other user makes no entries";
    const QString rollout = tempHome.write(day + QStringLiteral("/rollout-3-ef56.jsonl"), kUserLine);
    ASSERT_TRUE(waitForReports(1, 3s));
    EXPECT_THAT(reported, UnorderedElementsAre(rollout));
    EXPECT_TRUE(traffic.isRunning());
}
