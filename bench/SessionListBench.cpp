// One pass of the island's session lists over a full history (see tests/ui/FullHistory.h):
// the expanded panel's list and the compact list, each rebuilding its rows from the model;
// and the compact list over many sessions that ended a few minutes ago.
#include "backend/BackendMirror.h"
#include "platform/TtyDevice.h"
#include "platform/Workspace.h"
#include "session/IslandViewModel.h"
#include "support/FakeAccessibilityTrust.h"
#include "support/FakeClock.h"
#include "support/IslandModelServices.h"
#include "support/TestSettings.h"
#include "ui/CompactListPresenter.h"
#include "ui/FullHistory.h"
#include "ui/IslandActions.h"
#include "ui/IslandPresenter.h"
#include "ui/SessionListPresenter.h"

#include <QGuiApplication>

#include <functional>
#include <memory>

#include <benchmark/benchmark.h>

namespace {

struct NoDecisions final : PermissionDecisions {
    void submit(const PermissionInfo&, const QString&, std::function<void()>) override {}
};
struct NoAnswers final : QuestionAnswering {
    void answer(const PermissionInfo&, const QString&, bool, std::function<void(bool)>) override {}
};

struct Island {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    IslandModelServices services;
    IslandViewModel model{std::make_shared<FakeAccessibilityTrust>(), TtyDevice::system(),
                          Workspace::connectToDisplay({}), clock, SessionSources::standard(clock), services.provider,
                          services.player};
    NoDecisions decisions;
    NoAnswers answers;
    IslandPresenter presenter{model, decisions, answers};
    TestSettings userSettings;
    BackendMirror mirror{BackendMirror::Environment{}, userSettings.manager, nullptr};
};

template <typename List>
void listPass(benchmark::State& state, const std::function<std::unique_ptr<List>(Island&)>& make)
{
    Island island;
    loadFullHistory(island.model.sessionStore(), island.model.projectHistory(), island.model.display(),
                    island.clock->now());
    const std::unique_ptr<List> list = make(island);
    for (auto _ : state)
        list->rebuild();
    if (list->items()->rowCount() == 0)
        state.SkipWithError("the list shows nothing");
}

void BM_ExpandedListPass(benchmark::State& state)
{
    listPass<SessionListPresenter>(state, [](Island& island) {
        return std::make_unique<SessionListPresenter>(island.model, island.presenter, island.mirror, island.clock);
    });
}
BENCHMARK(BM_ExpandedListPass)->Unit(benchmark::kMillisecond);

void BM_CompactListPass(benchmark::State& state)
{
    listPass<CompactListPresenter>(state, [](Island& island) {
        return std::make_unique<CompactListPresenter>(island.model, island.presenter, island.clock);
    });
}
BENCHMARK(BM_CompactListPass)->Unit(benchmark::kMillisecond);

// The compact list late in a busy hour: eight sessions at work and 500 that ended in the last
// ten minutes, each in a project of its own, as the hook-hour driver leaves them.
void BM_CompactListPassAfterManyEnded(benchmark::State& state)
{
    Island island;
    QList<ConversationReader::ConversationInfo> sessions;
    for (int i = 0; i < 508; ++i) {
        ConversationReader::ConversationInfo c;
        c.sessionId = QStringLiteral("s%1").arg(i);
        c.projectName = QStringLiteral("project-%1").arg(i);
        c.state = i < 8 ? ConversationReader::SessionState::active : ConversationReader::SessionState::completed;
        c.lastModified = island.clock->now().addSecs(-i);
        sessions << c;
    }
    island.model.sessionStore().setPublished(sessions);
    CompactListPresenter list(island.model, island.presenter, island.clock);
    for (auto _ : state)
        list.rebuild();
    if (list.items()->rowCount() != 16)
        state.SkipWithError("the list shows other than the eight working sessions");
}
BENCHMARK(BM_CompactListPassAfterManyEnded)->Unit(benchmark::kMicrosecond);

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
