// How long a transcript write takes to reach the controller's callback, and what one forced wide
// pass costs over 1,000 project folders holding 10,000 transcripts (one in ten active).
#include "agents/JsonlWatcher.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/ProcessTable.h"
#include "transcripts/Caches.h"
#include "transcripts/FolderChangeJournal.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

void ensureApplication()
{
    static int argc = 1;
    static char name[] = "bench_jsonl_watcher";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

// Home and temporary folder inside a fresh directory for the life of the object.
class BenchHome {
public:
    BenchHome()
    {
        QDir(m_dir.path()).mkpath(QStringLiteral("home"));
        QDir(m_dir.path()).mkpath(QStringLiteral("tmp"));
        Paths::setRoots({home(), temp(), home() + QStringLiteral("/.config"), home() + QStringLiteral("/.local/share")});
    }
    ~BenchHome() { Paths::resetRoots(); }

    [[nodiscard]] QString home() const { return m_dir.path() + QStringLiteral("/home"); }
    [[nodiscard]] QString temp() const { return m_dir.path() + QStringLiteral("/tmp"); }
    [[nodiscard]] QString path(const QString& relative) const { return home() + QLatin1Char('/') + relative; }

private:
    QTemporaryDir m_dir;
};

void append(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd < 0)
        return;
    const char line[] = "{\"type\":\"assistant\"}\n";
    (void)!::write(fd, line, sizeof line - 1);
    ::close(fd);
}

// The real time, and a wide-pass timer that fires when the benchmark says, so that an iteration
// times one pass started as the app's 30 s timer starts it.
class WidePassOnCall final : public Clock {
public:
    [[nodiscard]] QDateTime now() const override { return QDateTime::currentDateTimeUtc(); }
    std::unique_ptr<ClockTimer> startTimer(std::chrono::milliseconds, bool, std::function<void()> work) override
    {
        m_fire = std::move(work);
        return std::make_unique<Started>();
    }
    void fire() const { m_fire(); }

private:
    struct Started final : ClockTimer {
        [[nodiscard]] bool isActive() const override { return true; }
    };
    std::function<void()> m_fire;
};

void setModified(const QString& path, qint64 secondsAgo)
{
    const timespec when{::time(nullptr) - secondsAgo, 0};
    const timespec times[2] = {when, when};
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s)
{
    const QDeadlineTimer deadline(timeout);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

// Argument: the per-file debounce in ms (50 is the app's; 0 shows the machinery alone).
void BM_WriteToCallbackLatency(benchmark::State& state)
{
    ensureApplication();
    BenchHome home;
    const QString transcript = home.path(QStringLiteral(".claude/projects/-p/session.jsonl"));
    QDir().mkpath(QFileInfo(transcript).path());
    append(transcript);

    JsonlWatcher::Settings settings;
    settings.fileDebounce = std::chrono::milliseconds(state.range(0));
    settings.temporaryDirectories = QStringList{home.temp()};
    JsonlWatcher watcher(ConversationReader::FolderChangeJournal::shared(), settings, Clock::system());
    int reports = 0;
    watcher.onFileActive = [&](const QString&) {
        ++reports;
        return true;
    };
    watcher.startWatching();
    if (!waitFor([&] { return watcher.snapshot().watchedFiles.contains(transcript); })) {
        state.SkipWithError("transcript never watched");
        return;
    }

    for (auto _ : state) {
        const int before = reports;
        QElapsedTimer elapsed;
        elapsed.start();
        append(transcript);
        if (!waitFor([&] { return reports > before; })) {
            state.SkipWithError("write never reported");
            return;
        }
        state.SetIterationTime(double(elapsed.nsecsElapsed()) / 1e9);
    }
}
BENCHMARK(BM_WriteToCallbackLatency)->Arg(50)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

// Arguments: the attribute cache's lifetime in ms (0: every file is read from disk, as on the
// first pass after 10 s of quiet; 10000: the cache answers, as for passes in quick succession),
// and whether each pass probes the processes' open files afresh (1, as every 30 s timer pass
// does) or reuses the probe's answer (0, the cost of the pass alone).
void BM_ForcedWidePass1000Folders10000Files(benchmark::State& state)
{
    ensureApplication();
    BenchHome home;
    constexpr int kFolders = 1000;
    constexpr int kFilesPerFolder = 10;
    for (int folder = 0; folder < kFolders; ++folder) {
        const QString directory = home.path(QStringLiteral(".claude/projects/-home-u-project-%1").arg(folder));
        QDir().mkpath(directory);
        for (int file = 0; file < kFilesPerFolder; ++file) {
            const QString path = directory + QStringLiteral("/session-%1.jsonl").arg(file);
            append(path);
            if (file != 0)
                setModified(path, 86'400);
        }
    }

    JsonlWatcher::Settings settings;
    settings.attrCacheTTL = std::chrono::milliseconds(state.range(0));
    settings.temporaryDirectories = QStringList{home.temp()};
    const auto clock = std::make_shared<WidePassOnCall>();
    JsonlWatcher watcher(ConversationReader::FolderChangeJournal::shared(), settings, clock);
    watcher.startWatching();
    if (!waitFor([&] { return watcher.snapshot().passes >= 1; }, 60s)) {
        state.SkipWithError("first pass never ran");
        return;
    }

    const bool freshProbe = state.range(1) != 0;
    int forcedPasses = watcher.snapshot().forcedPasses;
    for (auto _ : state) {
        if (freshProbe) {
            ConversationReader::resetCachesForTesting();
            (void)ProcessTable::system()->snapshot(0ms);  // the listing a pass 30 s later reads itself
        }
        clock->fire();
        // A snapshot waits behind a running pass on the watcher's queue; asked for without a
        // pause, snapshots would keep the queue from starting it.
        const QDeadlineTimer deadline(60s);
        while (watcher.snapshot().forcedPasses == forcedPasses) {
            if (deadline.hasExpired()) {
                state.SkipWithError("the timed pass never ran");
                return;
            }
            std::this_thread::sleep_for(100us);
        }
        ++forcedPasses;
    }
    const auto snapshot = watcher.snapshot();
    state.counters["known"] = double(snapshot.knownFiles.size());
    state.counters["watchedDirs"] = double(snapshot.watchedDirectories.size());
}
BENCHMARK(BM_ForcedWidePass1000Folders10000Files)
    ->Args({0, 1})
    ->Args({10'000, 1})
    ->Args({10'000, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
