// What reading and typing through the tmux route costs: capturing a 120x40 pane that shows a
// Codex approval prompt and finding the prompt in it, and typing a 200-character prompt.
// Both run against a private tmux server, as the tests do.
#include "terminal/TerminalInputInjector.h"
#include "transcripts/ConversationReader.h"

#include "support/TmuxServer.h"

#include <benchmark/benchmark.h>

#include <thread>

namespace {

struct Bench {
    TmuxServer server;
    std::unique_ptr<TerminalInputInjector> injector;
    std::optional<TmuxServer::Pane> pane;

    explicit Bench(const QStringList& command)
    {
        auto deps = TerminalInputInjector::Dependencies::system();
        deps.environment = server.environment();
        injector = std::make_unique<TerminalInputInjector>(std::move(deps));
        pane = server.newSession(command, 120, 40);
    }
};

void BM_CaptureAndParse120x40Pane(benchmark::State& state)
{
    Bench bench({QStringLiteral("sh"), QStringLiteral("-c"),
                 QStringLiteral("cat '" VESTIBROOK_APPROVAL_SCREEN "'; exec sleep 100000")});
    if (!bench.pane) {
        state.SkipWithError("tmux did not start");
        return;
    }
    bench.server.waitForScreen(bench.pane->id, [](const QString& s) { return s.contains(QStringLiteral("esc to cancel")); });
    for (auto _ : state) {
        const auto snapshot = bench.injector->captureVisibleScreen(bench.pane->tty, 0);
        const auto prompts = snapshot ? ConversationReader::detectCodexScreenApproval(snapshot->text, std::nullopt, std::nullopt)
                                      : QList<ConversationReader::CodexMcpPermissionPending>();
        if (prompts.size() != 1) {
            state.SkipWithError("the prompt was not found on the captured screen");
            return;
        }
        benchmark::DoNotOptimize(prompts);
    }
}
BENCHMARK(BM_CaptureAndParse120x40Pane)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Type200CharacterPrompt(benchmark::State& state)
{
    Bench bench({QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("exec cat >/dev/null")});
    if (!bench.pane) {
        state.SkipWithError("tmux did not start");
        return;
    }
    QString prompt;
    while (prompt.size() < 200)
        prompt += QStringLiteral("Refactor the parser; keep the tests green. ");
    prompt = prompt.left(200) + QLatin1Char('\r');
    for (auto _ : state) {
        const auto result = bench.injector->deliverInput(prompt, bench.pane->tty, {});
        if (!result.success) {
            state.SkipWithError("the prompt was not delivered");
            return;
        }
    }
}
BENCHMARK(BM_Type200CharacterPrompt)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
