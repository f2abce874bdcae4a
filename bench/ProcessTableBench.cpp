// How long one full process listing takes: a fake tree of 2,000 processes (the size of a
// busy desktop) and the machine's real /proc; and an idle poll's names read of the real /proc.
#include "platform/ProcessTable.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <unistd.h>

namespace {

void write(const QString& path, const QByteArray& content)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(content);
}

// Laid out as the kernel does: stat, cmdline, exe for every process.
QString makeTree(QTemporaryDir& dir, int count)
{
    write(dir.filePath(QStringLiteral("stat")), "btime 1700000000\n");
    for (int pid = 1; pid <= count; ++pid) {
        const QString p = dir.filePath(QString::number(pid));
        QDir().mkpath(p);
        const QByteArray n = QByteArray::number(pid);
        write(p + QStringLiteral("/stat"), n + " (proc" + n + ") S " + QByteArray::number(pid / 2) + " " + n + " " + n
                                               + " 34819 " + n
                                               + " 4194560 1 0 0 0 5 3 0 0 20 0 1 0 12345 1000000 200 0 0 0\n");
        write(p + QStringLiteral("/cmdline"), "/usr/bin/proc" + n + QByteArray("\0--flag\0value\0", 14));
        ::symlink(QByteArray("/usr/bin/proc" + n).constData(), QFile::encodeName(p + QStringLiteral("/exe")).constData());
    }
    return dir.path();
}

void BM_ListingOf2000Processes(benchmark::State& state)
{
    QTemporaryDir dir;
    ProcessTable table(makeTree(dir, 2000));
    for (auto _ : state) {
        auto snapshot = table.snapshot(std::chrono::milliseconds(0));
        benchmark::DoNotOptimize(snapshot);
        if (snapshot->processes.size() != 2000)
            state.SkipWithError("wrong process count");
    }
}
BENCHMARK(BM_ListingOf2000Processes)->Unit(benchmark::kMillisecond);

// The real /proc changes under the bench, so each run says how many processes it read.
template <class Read>
void readRealProc(benchmark::State& state, Read read)
{
    qsizetype count = 0;
    for (auto _ : state) {
        auto listing = read();
        count = listing->processes.size();
        benchmark::DoNotOptimize(listing);
    }
    state.counters["processes"] = double(count);
}

void BM_ListingOfRealProc(benchmark::State& state)
{
    ProcessTable table;
    readRealProc(state, [&table] { return table.snapshot(std::chrono::milliseconds(0)); });
}
BENCHMARK(BM_ListingOfRealProc)->Unit(benchmark::kMillisecond);

// Polls ask for the names every few seconds while the processes stay the same.
void BM_NamesOfRealProcAgain(benchmark::State& state)
{
    ProcessTable table;
    for (int look = 0; look < 2; ++look) {
        (void)table.names(std::chrono::milliseconds(0));
        ::usleep(1'100'000);
    }
    readRealProc(state, [&table] { return table.names(std::chrono::milliseconds(0)); });
}
BENCHMARK(BM_NamesOfRealProcAgain)->Unit(benchmark::kMillisecond);

}  // namespace
