// One hook event that carries a tty while the model holds 200 terminal bindings: the binding
// step (the tty moves away from any other holder) and the store write that follows it, with
// the host classification of every binding. Claude sessions name their transcripts in their
// hooks, as real ones do. And the 30 s idle sweep over 200 sessions and their pending cards.
#include "platform/Paths.h"
#include "platform/TtyDevice.h"
#include "platform/Workspace.h"
#include "session/IdleSweep.h"
#include "session/IslandViewModel.h"
#include "session/PendingPermissionCards.h"
#include "session/PermissionBoard.h"
#include "session/SessionStore.h"
#include "session/TerminalBindings.h"
#include "support/FakeAccessibilityTrust.h"
#include "support/FakeClock.h"
#include "support/FakeTtyDevice.h"
#include "support/IslandModelServices.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

constexpr int kBindings = 200;

QJsonObject ttyPayload(const QString& home, int n)
{
    const QString sid = QStringLiteral("session-%1").arg(n);
    return {{QStringLiteral("session_id"), sid},
            {QStringLiteral("terminal_tty"), QStringLiteral("/dev/pts/%1").arg(n)},
            {QStringLiteral("cwd"), QStringLiteral("/work/p%1").arg(n)},
            {QStringLiteral("transcript_path"), QString(home + QStringLiteral("/.claude/projects/p/") + sid + ".jsonl")}};
}

void ensureApplication()
{
    static int argc = 1;
    static char name[] = "bench_session_bookkeeping";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
}

void BM_TtyHookEventWith200Bindings(benchmark::State& state)
{
    ensureApplication();

    QTemporaryDir dir;
    Paths::setRoots({dir.path(), dir.path(), dir.path(), dir.path()});
    QDir().mkpath(dir.path() + QStringLiteral("/.claude/projects/p"));
    for (int n = 0; n <= kBindings; ++n) {
        QFile transcript(dir.path() + QStringLiteral("/.claude/projects/p/session-%1.jsonl").arg(n));
        if (transcript.open(QIODevice::WriteOnly))
            transcript.write("{\"type\":\"user\",\"entrypoint\":\"cli\"}\n");
    }
    const auto clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());
    IslandModelServices services;
    IslandViewModel model(std::make_shared<FakeAccessibilityTrust>(), std::make_shared<FakeTtyDevice>(),
                          Workspace::connectToDisplay({}), clock, SessionSources::standard(clock), services.provider,
                          services.player);
    for (int n = 0; n < kBindings; ++n)
        model.terminalBindings().record(QStringLiteral("session-%1").arg(n), ttyPayload(dir.path(), n),
                                    ConversationReader::AgentType::claude);
    const QJsonObject event = ttyPayload(dir.path(), kBindings);
    for (auto _ : state) {
        model.terminalBindings().record(event.value(QLatin1String("session_id")).toString(), event,
                                    ConversationReader::AgentType::claude);
        clock->advance(std::chrono::seconds(1));  // the debounced store write
    }
    state.counters["bindings"] = double(model.terminalBindings().snapshot().size());
}
BENCHMARK(BM_TtyHookEventWith200Bindings)->Unit(benchmark::kMicrosecond);

// Half the sessions finished long ago (reported idle on the first sweep, skipped after), and
// every fourth holds a young Codex card that the stale prune looks at and keeps.
void BM_IdleSweepOver200Sessions(benchmark::State& state)
{
    ensureApplication();
    QTemporaryDir dir;
    Paths::setRoots({dir.path(), dir.path(), dir.path(), dir.path()});
    const auto clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());
    IslandModelServices services;
    IslandViewModel model(std::make_shared<FakeAccessibilityTrust>(), TtyDevice::system(),
                          Workspace::connectToDisplay({}), clock, SessionSources::standard(clock), services.provider,
                          services.player);
    const QDateTime now = clock->now();
    QList<ConversationReader::ConversationInfo> sessions;
    for (int n = 0; n < kBindings; ++n) {
        ConversationReader::ConversationInfo c;
        c.sessionId = QStringLiteral("session-%1").arg(n);
        c.lastModified = now;
        c.state = ConversationReader::SessionState::completed;
        c.completedAt = now.addSecs(n % 2 == 0 ? -3600 : -10);
        sessions << c;
        if (n % 4 == 0)
            model.permissionBoard().cards().append({.sessionId = c.sessionId,
                                           .receivedAt = now,
                                           .agentType = ConversationReader::AgentType::codex,
                                           .dedupKey = QStringLiteral("key-%1").arg(n)});
    }
    model.sessionStore().setPublished(sessions);
    model.idleSweep().sweep();
    for (auto _ : state)
        model.idleSweep().sweep();
    state.counters["sessions"] = double(model.sessionStore().published().size());
    state.counters["cards"] = double(model.permissionBoard().cards().rows().size());
}
BENCHMARK(BM_IdleSweepOver200Sessions)->Unit(benchmark::kMicrosecond);

}  // namespace
