// Uploader writes against the backend stand-in: 1,000 live-status upserts queued through the
// per-session write order for 50 sessions; and a periodic session pass over 200 changed sessions,
// its row mapping alone and the whole pass (mapping, bookkeeping and the one upsert); and the
// conversation-turn sync of a 60 MB Codex rollout, first read whole and then, after one more turn,
// from its tail; and the conversation event emitter at 1,000 events/s.
#include "backend/BackendClient.h"
#include "backend/BackendCredential.h"
#include "backend/BackendRows.h"
#include "backend/ConversationEventEmitter.h"
#include "backend/BackendMirror.h"
#include "backend/LiveStatusSyncSequencer.h"
#include "platform/Keychain.h"

#include "support/BackendStandin.h"
#include "support/EventLoop.h"
#include "support/FakeClock.h"
#include "support/TestSettings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QHash>
#include <QJsonArray>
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
    // Empty after clear() until replace() stores a token again.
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
        // A new sequencer and new records for each iteration, so that the write numbers of every
        // session start again at 0 for the order check.
        LiveStatusSyncSequencer sequencer;
        QHash<QString, QList<int>> applied;
        int finished = 0;
        bool failed = false;
        // The outer loop runs over the writes, so the sessions are interleaved: write 0 of all 50,
        // then write 1 of all 50. Writes of one session therefore pile up behind each other while
        // other sessions' writes can go ahead.
        for (int write = 0; write < kWritesPerSession; ++write) {
            for (int session = 0; session < kSessions; ++session) {
                const QString sessionId = QStringLiteral("bench-%1").arg(session);
                // The session ID and write number are captured by value because they change with
                // the next loop step. The rest is captured by reference and stays alive until the
                // wait below has seen every operation finish.
                auto operation = [&, sessionId, write]() -> QCoro::Task<> {
                    const QJsonObject row{{"session_id", sessionId}, {"user_id", account}, {"device_id", device},
                                          {"state", "active"}, {"current_tool", QString::number(write)}};
                    const BackendResponse answer = co_await client.upsert(
                        QStringLiteral("session_live_status"), row, {.onConflict = QStringLiteral("session_id")});
                    // A failure is only noted, so `finished` still goes up and the wait below can
                    // end.
                    failed = failed || !answer.ok();
                    // Recorded after the answer has arrived, so the list shows the order in which
                    // writes completed, not the order in which they were queued.
                    applied[sessionId].append(write);
                    ++finished;
                };
                (void)sequencer.enqueue(sessionId, operation);
            }
        }
        // Waits for 50 * 20 = 1,000 completions. The operations continue from events run here, and
        // WaitForMoreEvents sleeps between events instead of spinning.
        while (finished < kSessions * kWritesPerSession)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        bool ordered = !failed;
        for (const QList<int>& writes : std::as_const(applied)) {
            // The write completed at position i must be number i: 0, 1, 2 passes, while 0, 2, 1
            // fails at position 1.
            for (qsizetype i = 0; i < writes.size(); ++i)
                ordered = ordered && writes[i] == i;
        }
        if (!ordered)
            state.SkipWithError("a write failed or ran out of its session's order");
    }
    state.counters["writes"] = kSessions * kWritesPerSession;
}
BENCHMARK(QueuedSessionWrites)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

using ConversationReader::ConversationInfo;

constexpr int kPassSessions = 200;

// The round number goes into the last user message, so each round's sessions differ from those of
// the round before while their IDs stay the same. The sessions share 12 projects; session 13, for
// example, belongs to project-1.
QList<ConversationInfo> workingSessions(const QDateTime& now, int round)
{
    QList<ConversationInfo> sessions;
    for (int i = 0; i < kPassSessions; ++i) {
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

void RowMapping200(benchmark::State& state)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Built once outside the loop, so only the mapping to rows and the growth of the JSON array
    // are timed.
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
    auto credential = std::make_shared<MemoryCredential>(standin.pairDevice("bench-account", "bench-desk"));
    // A clock moved by hand lets time pass between rounds without a real wait.
    auto clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());
    TestSettings userSettings;
    // The resubscribe delay of one hour is far longer than this benchmark runs, which keeps
    // resubscribing out of the timed passes.
    BackendMirror uploader(BackendMirror::Environment{.baseAddress = standin.url().toString(),
                                                            .publicKey = standin.anonKey(),
                                                            .credential = credential,
                                                            .deviceId = "bench-desk",
                                                            .resubscribeDelay = std::chrono::hours(1),
                                                            .clock = clock},
                              userSettings.manager, nullptr);
    uploader.setUserId("bench-account", false);
    int round = 0;
    for (auto _ : state) {
        // Making the 200 sessions is preparation and stays out of the measured time.
        state.PauseTiming();
        // Each round is 1.1 seconds later than the one before, 22 seconds over the 20 rounds, and
        // the sessions take their modification time from this clock.
        clock->advance(std::chrono::milliseconds(1100));
        const QList<ConversationInfo> sessions = workingSessions(clock->now(), ++round);
        state.ResumeTiming();
        // Runs an event loop until the task has finished, so the iteration includes the backend's
        // answer.
        QCoro::waitFor(uploader.syncSessions(sessions));
    }
    // Reads back the rows of the last round only. The pattern has a wildcard in front but none
    // behind, so after 20 rounds it matches messages that end in "round 20".
    const auto written = standin.service("GET", "sessions?select=session_id&device_id=eq.bench-desk&last_user_message=like.*round%20"
                                                    + QString::number(round));
    // Every pass reuses the same 200 session IDs, so a complete last pass leaves exactly 200 rows
    // with its text.
    if (written.json.toArray().size() != kPassSessions)
        state.SkipWithError("the pass did not write every row");
}
BENCHMARK(PeriodicPass200)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();


// ── Conversation turns of a 60 MB rollout ───────────────────────────────────────────────────

QByteArray rolloutLine(const QString& type, const QJsonObject& payload)
{
    // The timestamp is fixed, so the same turn numbers give the same bytes on every run.
    const QJsonObject line{{"timestamp", "2026-03-02T09:00:00.000Z"}, {"type", type}, {"payload", payload}};
    return QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
}

/// One finished turn of about 150 KB: a prompt, a shell call with a long output and an answer.
QByteArray rolloutTurn(int n)
{
    const auto event = [](const QJsonObject& payload) { return rolloutLine(QStringLiteral("event_msg"), payload); };
    const QString id = QStringLiteral("turn-%1").arg(n);
    // The started and complete events carry the same turn ID and enclose everything else in the
    // turn, so the order of these appends matters.
    QByteArray bytes = event({{"type", "task_started"}, {"turn_id", id}});
    bytes += event({{"type", "user_message"}, {"message", QStringLiteral("Prompt %1: make the tests pass").arg(n)}});
    // The turn ID doubles as the call ID, which ties this call to the output that follows it.
    bytes += rolloutLine(QStringLiteral("response_item"),
                         {{"type", "function_call"}, {"name", "exec_command"}, {"call_id", id},
                          {"arguments", R"({"cmd":"ctest"})"}});
    // These 150,000 characters make up nearly all of the turn's size.
    bytes += rolloutLine(QStringLiteral("response_item"),
                         {{"type", "function_call_output"}, {"call_id", id}, {"output", QString(150'000, u'o')}});
    bytes += event({{"type", "agent_message"}, {"message", QStringLiteral("Turn %1 is done").arg(n)}});
    bytes += event({{"type", "token_count"},
                    {"info", QJsonObject{{"last_token_usage", QJsonObject{{"input_tokens", 9000}, {"output_tokens", 300}}}}}});
    bytes += event({{"type", "task_complete"}, {"turn_id", id}, {"last_agent_message", QStringLiteral("Turn %1 is done").arg(n)}});
    return bytes;
}

// Succeeds only if every byte was accepted. The file is closed on return, so a sync that follows
// reads the complete content.
bool appendToFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::Append) && file.write(bytes) == bytes.size();
}

void TurnsRun60MB(benchmark::State& state)
{
    BackendStandin& standin = BackendStandin::shared();
    auto credential = std::make_shared<MemoryCredential>(standin.pairDevice("bench-account", "bench-desk"));
    TestSettings userSettings;
    BackendMirror uploader(BackendMirror::Environment{.baseAddress = standin.url().toString(),
                                                            .publicKey = standin.anonKey(),
                                                            .credential = credential,
                                                            .deviceId = "bench-desk",
                                                            .resubscribeDelay = std::chrono::hours(1)},
                              userSettings.manager, nullptr);
    uploader.setUserId("bench-account", false);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("rollout.jsonl"));
    QByteArray body = rolloutLine(QStringLiteral("session_meta"), {{"id", "bench-turns"}, {"cwd", "/work/bench"}});
    int turns = 0;
    // Whole turns are added until the size reaches 62,914,560 bytes, a little over 400 of them, so
    // the file ends on a finished turn and overshoots by less than one turn.
    while (body.size() < 60 * 1024 * 1024)
        body += rolloutTurn(++turns);
    QFile::remove(path);
    if (!appendToFile(path, body)) {
        state.SkipWithError("the rollout could not be written");
        return;
    }
    // The benchmark argument picks the case: 0 times the first read of a session, 1 times the read
    // after one more turn.
    const bool fromTail = state.range(0) == 1;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new session each round: the first read of a session is a whole one, later ones read the tail.
        const ConversationInfo session{.sessionFile = path,
                                       .sessionId = QStringLiteral("bench-turns-%1-%2").arg(state.range(0)).arg(++round),
                                       .state = ConversationReader::SessionState::active,
                                       .agentType = ConversationReader::AgentType::codex};
        // The untimed sync makes the uploader read the whole file for this session, so the timed
        // one below has only the turn appended here left to pick up. The file keeps that turn, so
        // it grows by about 150 KB each round.
        if (fromTail) {
            QCoro::waitFor(uploader.syncConversationTurns({session}, false, 0, true));
            appendToFile(path, rolloutTurn(++turns));
        }
        state.ResumeTiming();
        QCoro::waitFor(uploader.syncConversationTurns({session}, false, 0, true));
    }
    // Looks up the highest turn number of the first round's session, such as bench-turns-1-1 for
    // the tail case. One row is enough to show that turns were written.
    const auto written = standin.service("GET", "conversation_turns?select=turn_number&session_id=eq.bench-turns-"
                                                    + QString::number(state.range(0)) + "-1&order=turn_number.desc&limit=1");
    if (written.json.toArray().isEmpty())
        state.SkipWithError("no turn was written");
    // Measured after the loop, so the tail case includes the turns it appended.
    state.counters["MB"] = double(QFileInfo(path).size()) / (1024 * 1024);
}
BENCHMARK(TurnsRun60MB)->Arg(0)->Arg(1)->ArgName("fromTail")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The conversation event emitter fed 1,000 events at 1,000 events/s (one a millisecond, over 20
// sessions): "lag_ms" is how long after the last emit every row was stored, "emit_us" the mean
// cost of one emit on the calling thread.
void EmitterAt1000PerSecond(benchmark::State& state)
{
    BackendStandin& standin = BackendStandin::shared();
    const QString account = QStringLiteral("bench-events");
    const QString device = QStringLiteral("bench-events-desk");
    // Declared outside the loop because each emitter is given a pointer to it and must not outlive
    // it.
    BackendClient client(standin.url(), standin.anonKey(),
                         std::make_shared<MemoryCredential>(standin.pairDevice(account, device)));
    constexpr int kEvents = 1000;
    int run = 0;
    for (auto _ : state) {
        // The run number keeps rows stored by earlier runs out of this run's count.
        const QString prefix = QStringLiteral("events-%1-").arg(run++);
        const auto emitter = ConversationEventEmitter::create(&client, account);
        // Waits until the emitter has its starting state, so that the seed request does not count
        // towards the lag.
        if (!waitUntil([&] { return emitter->isSeeded(); }))
            state.SkipWithError("the seed never answered");
        QElapsedTimer clock;
        clock.start();
        qint64 emitNs = 0;
        for (int i = 0; i < kEvents; ++i) {
            // Event i is held back until i milliseconds have passed, and replies are handled in
            // the meantime. When the loop has fallen behind, it emits without waiting until it has
            // caught up.
            while (clock.elapsed() < i)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            QElapsedTimer one;
            one.start();
            // The remainder spreads the events evenly, 50 to each of the 20 sessions; event 37
            // goes to session 17.
            emitter->emitUserMessage(prefix + QString::number(i % 20), 0, QStringLiteral("prompt %1").arg(i));
            emitNs += one.nsecsElapsed();
        }
        const qint64 emitted = clock.elapsed();
        // The prefix ends in a dash before the wildcard, so events-1- does not also match rows of
        // a run numbered 10.
        const QString filter = QStringLiteral("conversation_events?select=id&user_id=eq.") + account
                               + QStringLiteral("&session_id=like.") + prefix + QStringLiteral("*");
        const bool stored = waitUntil([&] { return standin.service("GET", filter).json.toArray().size() == kEvents; },
                                      std::chrono::seconds(30));
        if (!stored)
            state.SkipWithError("not every event was stored");
        // With the last emit at 1,000 ms and all rows seen at 1,240 ms this gives 240. Each
        // iteration overwrites both counters, so the values reported are those of the last run.
        state.counters["lag_ms"] = double(clock.elapsed() - emitted);
        // Divides by the events and then by 1,000 to turn nanoseconds into microseconds: 5,000,000
        // ns in total is 5 µs per emit.
        state.counters["emit_us"] = double(emitNs) / kEvents / 1000.0;
    }
}
BENCHMARK(EmitterAt1000PerSecond)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // Comes before the benchmarks because their network requests and waits need an application
    // object.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    BackendStandin::stopShared();
    return 0;
}
