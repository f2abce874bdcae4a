// One pass of the island's session lists over a full history (see tests/ui/FullHistory.h):
// the expanded panel's list and the compact list, each rebuilding its rows from the model.
#include "support/FakeAccessibilityTrust.h"
#include "support/FakeClock.h"
#include "ui/CompactListPresenter.h"
#include "ui/FullHistory.h"
#include "ui/IslandActions.h"
#include "ui/IslandPresenter.h"
#include "ui/SessionListPresenter.h"

#include <QGuiApplication>

#include <benchmark/benchmark.h>

namespace {

struct NoDecisions final : PermissionDecisions {
    void submit(const PermissionInfo&, const QString&, std::function<void()>) override {}
};
struct NoAnswers final : QuestionAnswering {
    void answer(const PermissionInfo&, const QString&, bool, std::function<void()>) override {}
};

struct Island {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    IslandViewModel model{std::make_shared<FakeAccessibilityTrust>(), clock};
    NoDecisions decisions;
    NoAnswers answers;
    IslandPresenter presenter{model, decisions, answers};
    Island() { loadFullHistory(model, clock->now()); }
};

template <typename List>
void listPass(benchmark::State& state)
{
    Island island;
    List list(island.model, island.presenter, island.clock);
    for (auto _ : state)
        list.rebuild();
    if (list.items()->rowCount() == 0)
        state.SkipWithError("the list shows nothing");
}

void BM_ExpandedListPass(benchmark::State& state)
{
    listPass<SessionListPresenter>(state);
}
BENCHMARK(BM_ExpandedListPass)->Unit(benchmark::kMillisecond);

void BM_CompactListPass(benchmark::State& state)
{
    listPass<CompactListPresenter>(state);
}
BENCHMARK(BM_CompactListPass)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
