// How long the hook-event socket takes to take in 1,000 events sent by 20 concurrent
// clients, one connection per event as the hook scripts do, until all reached the main thread.
#include "HookSocketClient.h"
#include "agents/EventWatcher.h"

#include "platform/HeapTrim.h"
#include "platform/Paths.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

namespace {

void BM_ThousandEventsFromTwentyClients(benchmark::State& state)
{
    static int argc = 1;
    static char name[] = "bench_event_watcher";
    static char* argv[] = {name, nullptr};
    // Qt allows one application object at a time and this function may be entered more than once,
    // hence the static. It keeps references to argc and argv, so these must live as long.
    static QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});  // one line per event

    QTemporaryDir dir;
    Paths::setRoots({dir.path(), dir.path(), dir.path(), dir.path()});
    EventWatcher watcher{EventWatcher::Limits{}, releaseFreedHeap};
    qint64 delivered = 0;
    watcher.onRawEvent = [&](const QString&, const QJsonObject&) { ++delivered; };
    watcher.startListening();
    const QByteArray socketPath = QFile::encodeName(watcher.socketPath());
    constexpr int kClients = 20;
    constexpr int kPerClient = 50;

    for (auto _ : state) {
        delivered = 0;
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            // The client number is copied because the loop variable changes while the thread runs.
            // The rest can be captured by reference, as the threads are joined before the
            // iteration ends.
            clients.emplace_back([&, c] {
                for (int i = 0; i < kPerClient; ++i)
                    sendHookLine(socketPath, QByteArrayLiteral("{\"event\":\"Stop\",\"session_id\":\"c") +
                                              QByteArray::number(c) + '-' + QByteArray::number(i) + "\"}\n");
            });
        }
        // The main thread has to turn the event loop itself, and does so before joining. The loop
        // ends once 20 x 50 = 1,000 events were counted.
        while (delivered < kClients * kPerClient)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        for (auto& client : clients)
            client.join();
    }
    state.SetItemsProcessed(state.iterations() * kClients * kPerClient);
    Paths::resetRoots();
}
// Wall-clock time, because much of the work happens in the client threads, which the main thread's
// processor time would leave out.
BENCHMARK(BM_ThousandEventsFromTwentyClients)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
