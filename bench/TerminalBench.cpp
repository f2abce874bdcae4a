// What reading and typing through the tmux route costs: capturing a full 120x40 pane that shows
// a Codex edit approval and finding the approval in it, and typing a 200-character prompt.
// Both run against a private tmux server, as the tests do.
#include "terminal/TerminalInputInjector.h"
#include "terminal/TerminalScreenReader.h"
#include "transcripts/ConversationReader.h"

#include "platform/ProcessTable.h"
#include "platform/Workspace.h"

#include "support/TmuxServer.h"

#include <QTemporaryFile>

#include <benchmark/benchmark.h>

namespace {

// Each benchmark builds one Bench ahead of its timed loop, so starting tmux, opening the pane and
// listing processes stay out of the measured time. The constructor points the injector at the
// private server through the environment and then runs the given command in a new session. The
// loops address that pane by its tty, one to capture and parse its screen, the other to deliver
// keystrokes. `pane` stays empty when the session could not start, so it has to be checked before
// use.
struct Bench {
    TmuxServer server;
    std::unique_ptr<TerminalInputInjector> injector;
    std::optional<TmuxServer::Pane> pane;

    explicit Bench(const QStringList& command)
    {
        auto deps = TerminalInputInjector::Dependencies::system(Workspace::connectToDisplay({}));
        deps.environment = server.environment();
        injector = std::make_unique<TerminalInputInjector>(std::move(deps));
        pane = server.newSession(command, 120, 40);
        // The shared process listing may predate the pane; without it the pane has no owner.
        (void)ProcessTable::system()->snapshot(std::chrono::milliseconds::zero());
    }
};

// 39 rows, most of them 119 columns wide, ending in the approval menu.
QByteArray editApprovalScreen()
{
    // The escapes are the UTF-8 bytes of the prompt arrow and the bullet. The space after each one
    // also ends the hex escape, which would otherwise take in a following letter such as the C of
    // "Create".
    QByteArray screen = "\xe2\x80\xba Create a.txt and b.txt\n\n\xe2\x80\xa2 Proposed edits\n\n*** Begin Patch\n*** Add File: a.txt\n";
    // The phrase has 36 characters, so four copies give 144; cut to 118 and led by '+', a row is
    // 119 columns and does not wrap in a 120-column pane.
    for (int row = 0; row < 22; ++row)
        screen += '+' + QByteArray("const value = compute(row, column); ").repeated(4).left(118) + '\n';
    return screen + "*** Update File: b.txt\n+world\n*** End Patch\n\n"
                    "  Would you like to make the following edits?\n\n"
                    "\xe2\x80\xba 1. Yes, proceed (y)\n"
                    "  2. Yes, and don't ask again for these files (a)\n"
                    "  3. No, and tell Codex what to do differently (esc)\n\n"
                    "  Press enter to confirm or esc to cancel";
}

void BM_CaptureAndParse120x40Pane(benchmark::State& state)
{
    QTemporaryFile screen;
    if (!screen.open() || screen.write(editApprovalScreen()) < 0 || !screen.flush()) {
        state.SkipWithError("no temporary file");
        return;
    }
    // sh -c takes the argument after the script as $0, so the file name needs no quoting inside
    // the script. The sleep keeps the pane open once cat has finished.
    Bench bench({QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("cat \"$0\"; exec sleep 100000"), screen.fileName()});
    if (!bench.pane) {
        state.SkipWithError("tmux did not start");
        return;
    }
    // These words end the last row, so seeing them means the whole screen has been drawn.
    bench.server.waitForScreen(bench.pane->id, [](const QString& s) { return s.contains(QStringLiteral("esc to cancel")); });
    for (auto _ : state) {
        const auto snapshot = bench.injector->screen().captureVisibleScreen(bench.pane->tty, 0);
        // A failed capture becomes an empty list and so fails the size check below.
        const auto prompts = snapshot ? ConversationReader::detectCodexScreenApproval(snapshot->text, std::nullopt, std::nullopt)
                                      : QList<ConversationReader::CodexMcpPermissionPending>();
        if (prompts.size() != 1) {
            state.SkipWithError("the prompt was not found on the captured screen");
            return;
        }
        benchmark::DoNotOptimize(prompts);
    }
}
BENCHMARK(BM_CaptureAndParse120x40Pane)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Type200CharacterPrompt(benchmark::State& state)
{
    Bench bench({QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("exec cat >/dev/null")});
    if (!bench.pane) {
        state.SkipWithError("tmux did not start");
        return;
    }
    QString prompt;
    // The sentence has 43 characters: five copies make 215, cut to 200, and the carriage return
    // that submits the prompt makes 201.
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
BENCHMARK(BM_Type200CharacterPrompt)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
