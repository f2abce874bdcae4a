// 1,000 session writes queued through the per-session write order for 50 sessions, each an
// upsert of the session's live-status row against the backend stand-in.
#include "backend/BackendClient.h"
#include "backend/BackendCredential.h"
#include "backend/LiveStatusSyncSequencer.h"
#include "platform/Keychain.h"

#include "support/BackendStandin.h"

#include <QCoreApplication>
#include <QHash>
#include <QJsonObject>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

constexpr int kSessions = 50;
constexpr int kWritesPerSession = 20;

/// A credential held in memory only.
class MemoryCredential final : public BackendCredential {
public:
    explicit MemoryCredential(QString token) : m_token(std::move(token)) {}
    std::optional<QString> token() override { return m_token; }
    void replace(const QString& token) override { m_token = token; }
    void clear() override { m_token.reset(); }

private:
    std::optional<QString> m_token;
};

void QueuedSessionWrites(benchmark::State& state)
{
    BackendStandin& standin = BackendStandin::shared();
    const QString account = QStringLiteral("bench-account");
    const QString device = QStringLiteral("bench-desk");
    BackendClient client(standin.url(), standin.anonKey(),
                         std::make_shared<MemoryCredential>(standin.pairDevice(account, device)));
    for (auto _ : state) {
        LiveStatusSyncSequencer sequencer;
        QHash<QString, QList<int>> applied;
        int finished = 0;
        bool failed = false;
        for (int write = 0; write < kWritesPerSession; ++write) {
            for (int session = 0; session < kSessions; ++session) {
                const QString sessionId = QStringLiteral("bench-%1").arg(session);
                auto operation = [&, sessionId, write]() -> QCoro::Task<> {
                    const QJsonObject row{{"session_id", sessionId}, {"user_id", account}, {"device_id", device},
                                          {"state", "active"}, {"current_tool", QString::number(write)}};
                    const BackendResponse answer = co_await client.upsert(
                        QStringLiteral("session_live_status"), row, {.onConflict = QStringLiteral("session_id")});
                    failed = failed || !answer.ok();
                    applied[sessionId].append(write);
                    ++finished;
                };
                (void)sequencer.enqueue(sessionId, operation);
            }
        }
        while (finished < kSessions * kWritesPerSession)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        bool ordered = !failed;
        for (const QList<int>& writes : std::as_const(applied)) {
            for (qsizetype i = 0; i < writes.size(); ++i)
                ordered = ordered && writes[i] == i;
        }
        if (!ordered)
            state.SkipWithError("a write failed or ran out of its session's order");
    }
    state.counters["writes"] = kSessions * kWritesPerSession;
}
BENCHMARK(QueuedSessionWrites)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    BackendStandin::stopShared();
    return 0;
}
