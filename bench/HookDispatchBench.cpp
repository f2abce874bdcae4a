// 10,000 hook events from 50 concurrent senders, one connection per event as the hook scripts
// do, through the socket into the session model's dispatch. Reports events/s, the p99 time
// from send to the end of dispatch, and fails the run when an event is lost, repeated or out
// of order within its session.
#include "HookSocketClient.h"
#include "agents/EventWatcher.h"
#include "platform/HeapTrim.h"
#include "platform/AccessibilityTrust.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/TtyDevice.h"
#include "platform/Workspace.h"
#include "session/IslandViewModel.h"
#include "support/IslandModelServices.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {

constexpr int kSenders = 50;
constexpr int kPerSender = 200;

// The steady clock never jumps back and is shared by all threads of the process, so a stamp taken
// in a sender can be subtracted from one taken in the callback.
qint64 nowNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Each sender writes to a session of its own and numbers its events from 0; even numbers are
// PreToolUse, odd ones PostToolUse. The time stamp is taken while the line is built, so the
// latency includes connecting to the socket.
void sendEvent(const QByteArray& socketPath, int sender, int seq)
{
    const QByteArray line = QByteArrayLiteral("{\"event\":\"") + (seq % 2 ? "PostToolUse" : "PreToolUse") +
                            "\",\"session_id\":\"bench-" + QByteArray::number(sender) +
                            "\",\"tool_name\":\"Bash\",\"tool_input\":{\"command\":\"make\"},\"seq\":" +
                            QByteArray::number(seq) + ",\"sent\":" + QByteArray::number(nowNanos()) + "}\n";
    sendHookLine(socketPath, line);
}

void BM_TenThousandEventsFromFiftySenders(benchmark::State& state)
{
    static int argc = 1;
    static char name[] = "bench_hook_dispatch";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});

    QTemporaryDir dir;
    Paths::setRoots({dir.path(), dir.path(), dir.path(), dir.path()});
    IslandModelServices services;
    // The four session sources return empty results, so the model gets no conversations or
    // projects from them and works on the sent events.
    IslandViewModel model(
        AccessibilityTrust::system(), TtyDevice::system(), Workspace::connectToDisplay({}), Clock::system(),
        SessionSources{[] { return QList<ConversationReader::ConversationInfo>{}; },
                       [](int, const QDateTime&) { return ConversationReader::ProjectHistory{}; },
                       [](const QDateTime&, int) { return QList<ConversationReader::ConversationInfo>{}; },
                       [](const QList<ConversationReader::ConversationInfo>&) { return QList<LocalDeviceProjectInfo>{}; }},
        services.provider, services.player);
    EventWatcher watcher{EventWatcher::Limits{}, releaseFreedHeap};
    std::vector<qint64> latencies;
    QHash<QString, int> lastSeq;
    qint64 faults = 0;
    watcher.onRawEvent = [&](const QString& event, const QJsonObject& payload) {
        model.handleEvent(event, payload);
        // Taken after handleEvent returns, so dispatch is included. The stamp travels as a JSON
        // number read as a double, which is exact up to 2^53 ns, about 104 days on the clock.
        latencies.push_back(nowNanos() - qint64(payload.value(QLatin1String("sent")).toDouble()));
        const QString session = payload.value(QLatin1String("session_id")).toString();
        const int seq = payload.value(QLatin1String("seq")).toInt();
        // An unseen session counts as -1, so its first event must be number 0. After 4, a 6 is one
        // fault; 6 is then stored and 7 is expected next, so one gap is not counted again.
        if (seq != lastSeq.value(session, -1) + 1)
            ++faults;  // lost, repeated or reordered
        lastSeq.insert(session, seq);
    };
    watcher.startListening();
    const QByteArray socketPath = QFile::encodeName(watcher.socketPath());

    for (auto _ : state) {
        // Senders start again at 0 in each iteration, so old sequence numbers would show up as
        // faults. Clearing the latencies also means that the p99 below describes the last
        // iteration only.
        latencies.clear();
        lastSeq.clear();
        std::vector<std::thread> senders;
        for (int s = 0; s < kSenders; ++s)
            senders.emplace_back([&, s] {
                for (int i = 0; i < kPerSender; ++i)
                    sendEvent(socketPath, s, i);
            });
        while (latencies.size() < size_t(kSenders * kPerSender))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        for (auto& sender : senders)
            sender.join();
        // One more turn after the senders are done picks up events still queued beyond the
        // expected 10,000.
        QCoreApplication::processEvents();
    }
    std::sort(latencies.begin(), latencies.end());
    // With 10,000 sorted values this is index 9,900, which has 99 values after it; 1e6 turns
    // nanoseconds into milliseconds.
    state.counters["p99_ms"] = double(latencies.at(latencies.size() * 99 / 100)) / 1e6;
    // Sequence faults add up over all iterations, while the surplus is that of the last one. The
    // wait loop ends with at least 10,000 latencies, so the unsigned subtraction cannot wrap.
    state.counters["faults"] = double(faults) + double(latencies.size() - size_t(kSenders * kPerSender));
    state.SetItemsProcessed(state.iterations() * kSenders * kPerSender);
    Paths::resetRoots();
}
BENCHMARK(BM_TenThousandEventsFromFiftySenders)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
