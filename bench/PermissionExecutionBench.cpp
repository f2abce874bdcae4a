// One batch of the permission execution monitor: 20 pending cards, each on its own terminal,
// over a table of 1,000 processes in which none of the commands runs yet (every card is
// checked to the end). Reported with a fresh process listing per batch and with the shared
// listing still warm.
#include "platform/ProcessTable.h"
#include "session/PermissionExecutionMonitor.h"
#include "session/SessionServices.h"
#include "support/FakeProcTree.h"

#include <benchmark/benchmark.h>

namespace {

constexpr int kCards = 20;
// Pids run from 2 to 1001, so the tree holds exactly this many processes.
constexpr int kProcesses = 1000;

// Answers every capture with the same bare shell prompt and resolves no terminal, so the checks
// must bring their own tty.
class ShellScreens final : public SessionTerminals {
public:
    std::optional<QString> ttyForSession(const QString&, const QString&, const QString&) override { return {}; }
    std::optional<QString> captureVisibleScreen(const QString&) override { return QStringLiteral("~/proj $ "); }
    std::optional<QString> supersetTTYForPane(const QString&) override { return {}; }
};

// Gives each card its own session, terminal and command, so no two share an answer: card 3 is
// session-3 on /dev/pts/3, running the build for pkg-3.
QList<PermissionExecutionCheck> pendingChecks()
{
    QList<PermissionExecutionCheck> checks;
    for (int i = 0; i < kCards; ++i) {
        const QString command = QStringLiteral("npm run build --workspace=pkg-") + QString::number(i);
        checks.append({.permission = {.tool = QStringLiteral("Bash"),
                                      .description = command,
                                      .sessionId = QStringLiteral("session-") + QString::number(i)},
                       .tty = QStringLiteral("/dev/pts/") + QString::number(i),
                       .command = command,
                       .agent = QStringLiteral("Claude")});
    }
    return checks;
}

// No command line here contains a card's npm command, so no card can match a process. The
// remainder by 40 puts 25 processes on each tty number from 0 to 39; pid 41 gets 1.
void fillTree(FakeProcTree& tree)
{
    for (int pid = 2; pid < kProcesses + 2; ++pid)
        tree.add(FakeProcess(pid, QStringLiteral("node"))
                     .tty(pid % 40)
                     .args({QStringLiteral("node"), QStringLiteral("/usr/lib/node_modules/tool/cli.js"),
                            QStringLiteral("--worker=") + QString::number(pid)}));
}

void runBatches(benchmark::State& state, bool freshListing)
{
    FakeProcTree tree;
    fillTree(tree);
    ProcessTable::SteadyClock clock = &std::chrono::steady_clock::now;
    // Every reading moves this clock on 10 s, so a listing has aged by at least that much when
    // next asked for. The time sits behind a shared pointer so that copies of the function advance
    // one clock.
    if (freshListing)
        clock = [t = std::make_shared<std::chrono::steady_clock::time_point>()] {
            return *t += std::chrono::seconds(10);
        };
    ProcessTable::setSystem(tree.table(std::move(clock)));
    ShellScreens screens;
    // Built once, outside the timed loop, so that only the batch is measured.
    const QList<PermissionExecutionCheck> checks = pendingChecks();
    for (auto _ : state) {
        const PermissionExecutionBatch batch = PermissionExecution::runBatch(checks, screens);
        // All 20 cards must be resolved and none started; any other result means a different path
        // was timed.
        if (batch.resolved.size() != kCards || batch.started)
            state.SkipWithError("unexpected batch result");
        benchmark::DoNotOptimize(batch);
    }
    // The table is process-wide and reads the local tree, so it is replaced before the tree is
    // destroyed.
    ProcessTable::setSystem(nullptr);
}

void BM_ExecutionBatchFreshListing(benchmark::State& state)
{
    runBatches(state, true);
}
BENCHMARK(BM_ExecutionBatchFreshListing)->Unit(benchmark::kMillisecond);

// Runs on the real steady clock, so batches in quick succession can share one listing.
void BM_ExecutionBatchWarmListing(benchmark::State& state)
{
    runBatches(state, false);
}
BENCHMARK(BM_ExecutionBatchWarmListing)->Unit(benchmark::kMillisecond);

}  // namespace
