// What the session lifecycle costs per hook event: a tool event and a prompt, each recorded
// against the session's terminal, with 50, 200 and 2,000 sessions bound to terminals (the binding list
// is written at most once a second, so its cost shows amortised); and a Claude Stop whose
// transcript is 50 MB, from the call until the stop is recorded (the tail parse runs off the
// main thread).
#include "platform/AccessibilityTrust.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/TtyDevice.h"
#include "platform/Workspace.h"
#include "session/CompactionDisplay.h"
#include "session/IslandViewModel.h"
#include "session/PromptActivation.h"
#include "session/SessionLifecycle.h"
#include "session/SessionStore.h"
#include "session/StoppedSessions.h"
#include "session/TerminalBindings.h"
#include "session/TurnEnds.h"
#include "support/IslandModelServices.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;

/// Every /dev/pts path is the user's terminal, so bindings are made without real devices.
class AnyTerminal final : public TtyDevice {
public:
    bool isUserTerminal(const QString&) override { return true; }
    // These terminals take no input: `open` answers -1, so there is never a descriptor to write to
    // or to close, and the last two overrides have nothing to do.
    bool canPushInput() override { return false; }
    int open(const QString&) override { return -1; }
    int pushByte(int, char) override { return 0; }
    void close(int) override {}
    std::optional<WindowSize> windowSize(const QString&) override { return std::nullopt; }
};

// Pads the number to four digits so that the id keeps its UUID shape: 7 gives
// 0198a3c2-0007-7000-8000-00000000abcd. The largest count registered below is 2000, so the highest
// number, 1999, still fits.
QString sessionId(int number)
{
    return QStringLiteral("0198a3c2-%1-7000-8000-00000000abcd").arg(number, 4, 10, QLatin1Char('0'));
}

// Derives every identifying field from the number, so one session always reports the same
// terminal: session 7 comes from /dev/pts/7 with process group 4007. The prompt text is present
// whatever the event is, which keeps payloads of different events alike in size.
QJsonObject hookPayload(int number, const QString& event)
{
    return {{QStringLiteral("session_id"), sessionId(number)},
            {QStringLiteral("cwd"), QStringLiteral("/home/dev/src/project-%1").arg(number)},
            {QStringLiteral("hook_event_name"), event},
            {QStringLiteral("prompt"), QStringLiteral("Run the tests and fix what fails")},
            {QStringLiteral("terminal_tty"), QStringLiteral("/dev/pts/%1").arg(number)},
            {QStringLiteral("terminal_pgrp"), 4000 + number}};
}

/// `count` Claude sessions, each bound to its own terminal.
void populate(IslandViewModel& model, int count)
{
    QList<ConversationInfo> list;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < count; ++i)
        list << ConversationInfo{.projectName = QStringLiteral("project-%1").arg(i),
                                 .projectPath = QStringLiteral("/home/dev/src/project-%1").arg(i),
                                 .lastAssistantMessage = QStringLiteral("All tests pass."),
                                 .sessionFile = QStringLiteral("/nonexistent/%1.jsonl").arg(sessionId(i)),
                                 .sessionId = sessionId(i),
                                 .lastModified = now,
                                 .state = SessionState::completed,
                                 .agentType = AgentType::claude};
    // The sessions are published before any terminal is recorded, so each binding made below
    // belongs to a session the store already lists.
    model.sessionStore().setPublished(list);
    for (int i = 0; i < count; ++i)
        model.terminalBindings().record(sessionId(i), hookPayload(i, QStringLiteral("SessionStart")), AgentType::claude);
    // Runs the work queued by these recordings now; otherwise the first timed iteration would pay
    // for the whole setup.
    QCoreApplication::processEvents();
}

// Times one event per iteration. Both captures go through the terminal recording first; the event
// name then decides whether prompt activation or the compaction display handles the same payload.
void BM_HookEvent(benchmark::State& state, const QString& event)
{
    QTemporaryDir root;
    // All roots point into the temporary directory, so the model works on an empty place of its
    // own and not on the user's files. The directory is declared before the model and is therefore
    // removed only after the model is destroyed.
    Paths::setRoots({root.path(), root.path(), root.path(), root.path()});
    IslandModelServices services;
    IslandViewModel model(AccessibilityTrust::system(), std::make_shared<AnyTerminal>(),
                          Workspace::connectToDisplay({}), Clock::system(), SessionSources::standard(Clock::system()),
                          services.provider, services.player);
    const int count = int(state.range(0));
    populate(model, count);
    int next = 0;
    for (auto _ : state) {
        // Walks the sessions in turn, so the figure covers the whole binding list and not one
        // repeatedly used entry. With 50 sessions, the 51st iteration is back at session 0.
        const int number = next++ % count;
        // Building the payload happens inside the timed loop, so its cost is part of the reported
        // figure.
        const QJsonObject payload = hookPayload(number, event);
        model.terminalBindings().record(sessionId(number), payload, AgentType::claude);
        if (event == QLatin1String("UserPromptSubmit"))
            model.promptActivation().markSessionsActive(payload, [](bool) {});
        else
            model.compaction().endOnActivity(payload, false);
        QCoreApplication::processEvents();  // the queued mirror work and, once a second, the list write
    }
    // One item is one hook event, so the items-per-second figure reads as events per second.
    state.SetItemsProcessed(state.iterations());
    Paths::resetRoots();
}

// Times a stop from the call until its time appears in the session's notes. The large transcript
// is made up of copies of one recorded turn, and each iteration clears the previous stop and
// lengthens the file before the clock runs.
void BM_ClaudeStop50MB(benchmark::State& state)
{
    QTemporaryDir root;
    Paths::setRoots({root.path(), root.path(), root.path(), root.path()});
    // The macro must expand to a string literal, because QStringLiteral accepts nothing else. The
    // file name is the same id that the published session uses below.
    QFile recorded(QStringLiteral(VESTIBROOK_AGENT_RECORDINGS) +
                   QStringLiteral("/claude-tui/transcripts/-home-dev-project/22924636-fa97-44e6-a966-4436db9fafe9.jsonl"));
    if (!recorded.open(QIODevice::ReadOnly)) {
        // Without the recording the run is reported as an error, so it can't pass for a very fast
        // result.
        state.SkipWithError("recorded transcript missing");
        return;
    }
    const QByteArray turn = recorded.readAll();
    const QString path = root.path() + QStringLiteral("/big.jsonl");
    QFile big(path);
    if (!big.open(QIODevice::WriteOnly))
        return;
    // Only whole copies are written, so no record is cut and the file may end up larger than 50
    // MiB. A recording of 8 MiB would be written seven times, giving 56 MiB.
    for (qint64 written = 0; written < 50LL * 1024 * 1024; written += turn.size())
        big.write(turn);
    // Closing flushes what QFile still buffers, so the model later reads the complete file.
    big.close();

    IslandModelServices services;
    IslandViewModel model(AccessibilityTrust::system(), TtyDevice::system(), Workspace::connectToDisplay({}),
                          Clock::system(), SessionSources::standard(Clock::system()), services.provider,
                          services.player);
    const QString sid = QStringLiteral("22924636-fa97-44e6-a966-4436db9fafe9");
    model.sessionStore().setPublished({ConversationInfo{.projectPath = QStringLiteral("/home/dev/project"),
                                             .sessionFile = path,
                                             .sessionId = sid,
                                             .lastModified = QDateTime::currentDateTimeUtc(),
                                             .state = SessionState::active,
                                             .agentType = AgentType::claude}});
    const QJsonObject stop{{QStringLiteral("session_id"), sid}, {QStringLiteral("event"), QStringLiteral("Stop")}};
    for (auto _ : state) {
        state.PauseTiming();
        // Clears the stop recorded by the previous iteration. If it stayed, the wait below could
        // find it at once and measure nothing.
        model.stops().forget(sid);
        // A grown file misses the parse cache, as a real stop after a turn does.
        if (big.open(QIODevice::Append)) {
            // Appends the turn's first line together with its line feed, so the file still
            // consists of whole lines. With the line feed at index 120, 121 bytes are added.
            big.write(turn.left(turn.indexOf('\n') + 1));
            big.close();
        }
        state.ResumeTiming();
        model.turnEnds().markSessionsDone(stop);
        // The main loop has to keep running here, because the background parse hands its result
        // back through it. Sleeping on this thread would hold up the very step being waited for.
        while (!model.sessionStore().notes(sid).stop.at)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    Paths::resetRoots();
}

// Each argument is a session count, read in the function as `state.range(0)`, and the capture name
// keeps the two events apart in the results.
BENCHMARK_CAPTURE(BM_HookEvent, tool, QStringLiteral("PostToolUse"))
    ->Arg(50)
    ->Arg(200)
    ->Arg(2000)
    ->Unit(benchmark::kMicrosecond);
// This string must match the one compared in the loop exactly; any other spelling would silently
// time the compaction branch.
BENCHMARK_CAPTURE(BM_HookEvent, prompt, QStringLiteral("UserPromptSubmit"))
    ->Arg(50)
    ->Arg(200)
    ->Arg(2000)
    ->Unit(benchmark::kMicrosecond);
// The fixed count limits the growth of the transcript to ten appended lines per run and keeps the
// library from choosing a longer run of its own.
BENCHMARK(BM_ClaudeStop50MB)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv)
{
    // The model's background steps post to the main loop; it needs an application object.
    QCoreApplication app(argc, argv);
    // Takes the library's own flags out of the arguments, so it has to come before the benchmarks
    // run.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
