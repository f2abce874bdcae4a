// A periodic session pass over 200 changed sessions: the row mapping alone, and the whole pass
// (mapping, bookkeeping and the one upsert) against the backend stand-in.
#include "backend/BackendCredential.h"
#include "backend/BackendRows.h"
#include "backend/SupabaseUploader.h"

#include "support/BackendStandin.h"
#include "support/FakeClock.h"
#include "support/FakeKeychain.h"

#include <QCoreApplication>
#include <QJsonArray>

#include <benchmark/benchmark.h>

using ConversationReader::ConversationInfo;

namespace {

// Also the number of rows the check after the periodic pass expects, so both follow a change here.
constexpr int kSessions = 200;

// The ids stay the same from round to round while the prompt text carries the round number. Every
// round therefore offers changed content for the same 200 sessions instead of adding new ones.
QList<ConversationInfo> workingSessions(const QDateTime& now, int round)
{
    QList<ConversationInfo> sessions;
    for (int i = 0; i < kSessions; ++i) {
        sessions << ConversationInfo{.projectName = QStringLiteral("project-%1").arg(i % 12),
                                     .projectPath = QStringLiteral("/work/project-%1").arg(i % 12),
                                     .lastUserMessage = QStringLiteral("make the tests pass, round %1").arg(round),
                                     .lastAssistantMessage = QString(600, u'a'),
                                     .sessionId = QStringLiteral("bench-sync-%1").arg(i),
                                     .lastModified = now,
                                     .state = ConversationReader::SessionState::active,
                                     .lastToolUse = QStringLiteral("Bash"),
                                     .lastUserMessageTime = now.addSecs(-30),
                                     .inputTokens = 120000,
                                     .outputTokens = 8000,
                                     .modelName = QStringLiteral("claude-sonnet-4")};
    }
    return sessions;
}

// Maps each session to its row and on to JSON, with no uploader involved. The sessions are built
// once before the loop, so only the mapping and the array are timed.
void RowMapping200(benchmark::State& state)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QList<ConversationInfo> sessions = workingSessions(now, 0);
    for (auto _ : state) {
        QJsonArray payload;
        for (const ConversationInfo& session : sessions)
            payload.append(BackendRows::makeSessionRow(session, "bench-account", "bench-desk", std::nullopt, now).toJson());
        benchmark::DoNotOptimize(payload);
    }
}
BENCHMARK(RowMapping200)->Unit(benchmark::kMicrosecond);

void PeriodicPass200(benchmark::State& state)
{
    BackendStandin& standin = BackendStandin::shared();
    FakeKeychain keychain;
    auto credential = std::make_shared<KeychainCredential>(keychain);
    // The account and device names given here must match the uploader's device id, its user id and
    // the filter of the final query.
    credential->replace(standin.pairDevice("bench-account", "bench-desk"));
    auto clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());
    // The resubscribe delay lies far beyond the run: 20 passes move the fake clock by only 22
    // seconds.
    SupabaseUploader uploader(SupabaseUploader::Environment{.baseAddress = standin.url().toString(),
                                                            .publicKey = standin.anonKey(),
                                                            .credential = credential,
                                                            .deviceId = "bench-desk",
                                                            .resubscribeDelay = std::chrono::hours(1),
                                                            .clock = clock},
                              nullptr);
    uploader.setUserId("bench-account", false);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        clock->advance(std::chrono::milliseconds(1100));
        // Built while timing is paused, after the clock has moved, so each round has a later
        // modification time and a new round number.
        const QList<ConversationInfo> sessions = workingSessions(clock->now(), ++round);
        state.ResumeTiming();
        QCoro::waitFor(uploader.syncSessions(sessions));
    }
    // Looks only at the last round. The pattern ends with the number, so after 20 passes it
    // matches just the messages ending in "round 20"; a row left at an earlier round is not
    // counted.
    const auto written = standin.service("GET", "sessions?select=session_id&device_id=eq.bench-desk&last_user_message=like.*round%20"
                                                    + QString::number(round));
    if (written.json.toArray().size() != kSessions)
        state.SkipWithError("the pass did not write every row");
}
BENCHMARK(PeriodicPass200)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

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
