#include "transcripts/Caches.h"
#include "transcripts/ConversationTurn.h"
#include "transcripts/codex/CodexTurns.h"

// What the turn list of a large Codex rollout costs: 10 MB and 50 MB rollouts, read cold, with
// a seed of the turns the caller already holds (the tail window settles it) and without one
// (the windows cannot settle the numbering, so the whole file is streamed).

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>

namespace {

constexpr int kMaxTurns = 30;

QByteArray record(const QString& type, const QJsonObject& payload)
{
    const QJsonObject line{{"timestamp", "2025-01-15T10:30:00.123Z"}, {"type", type}, {"payload", payload}};
    return QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
}

QByteArray event(const QJsonObject& payload) { return record(QStringLiteral("event_msg"), payload); }
QByteArray item(const QJsonObject& payload) { return record(QStringLiteral("response_item"), payload); }

// A busy turn of about 150 KB: reasoning, shell calls and patches with outputs, progress
// messages, usage and a final answer; every tenth turn is followed by a compaction.
QByteArray turn(int n)
{
    const QString id = QStringLiteral("turn-%1").arg(n);
    QByteArray bytes = event({{"type", "task_started"}, {"turn_id", id}});
    bytes += event({{"type", "user_message"}, {"message", QStringLiteral("Prompt number %1, please fix it").arg(n)}});
    for (int call = 0; call < 12; ++call) {
        const QString callId = QStringLiteral("call_%1_%2").arg(n).arg(call);
        bytes += item({{"type", "reasoning"}, {"encrypted_content", QString(4000, QLatin1Char('r'))}});
        if (call % 3 == 2)
            bytes += item({{"type", "custom_tool_call"}, {"name", "apply_patch"}, {"call_id", callId},
                           {"input", "*** Begin Patch\n*** Update File: src/file.cpp\n@@\n-a\n+b\n*** End Patch"}});
        else
            bytes += item({{"type", "function_call"}, {"name", "exec_command"}, {"call_id", callId},
                           {"arguments", R"({"cmd":"rg -n something src"})"}});
        bytes += item({{"type", "function_call_output"}, {"call_id", callId}, {"output", QString(6000, QLatin1Char('o'))}});
        bytes += event({{"type", "agent_message"}, {"message", QStringLiteral("Step %1 of turn %2 done").arg(call).arg(n)}});
        bytes += event({{"type", "token_count"},
                        {"info", QJsonObject{{"last_token_usage", QJsonObject{{"input_tokens", 9000}, {"output_tokens", 300}}}}}});
    }
    bytes += event({{"type", "task_complete"}, {"turn_id", id}, {"last_agent_message", QStringLiteral("All done for %1").arg(n)}});
    if (n % 10 == 9)
        bytes += record(QStringLiteral("compacted"), {{"message", QString(20'000, QLatin1Char('s'))},
                                                      {"replacement_history", QJsonArray()}});
    return bytes;
}

struct Rollout {
    QString path;
    QList<ConversationReader::ConversationTurnData> seed;  // most recent first, as a caller holds it
};

QTemporaryDir& folder()
{
    static QTemporaryDir dir;
    return dir;
}

// Written once per size, when a benchmark first asks for it.
const Rollout& rollout(qint64 megabytes)
{
    static std::map<qint64, Rollout> made;
    auto found = made.find(megabytes);
    if (found != made.end())
        return found->second;
    Rollout r;
    r.path = folder().path() + QStringLiteral("/rollout-%1mb.jsonl").arg(megabytes);
    QByteArray bytes = record(QStringLiteral("session_meta"), {{"id", "bench"}, {"cwd", "/work/app"}});
    for (int n = 1; bytes.size() < megabytes * 1'000'000; ++n)
        bytes += turn(n);
    QFile file(r.path);
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
    file.close();
    ConversationReader::resetCachesForTesting();
    r.seed = ConversationReader::parseCodexTurns(r.path, kMaxTurns, true, std::nullopt);
    std::reverse(r.seed.begin(), r.seed.end());
    return made.emplace(megabytes, r).first->second;
}

// Arguments: rollout size in MB; 1 with the caller's seed, 0 without.
void BM_ParseCodexTurnsCold(benchmark::State& state)
{
    const Rollout& r = rollout(state.range(0));
    const bool withSeed = state.range(1) != 0;
    if (r.seed.size() != kMaxTurns)
        state.SkipWithError("the rollout did not give a full turn list");
    for (auto _ : state) {
        state.PauseTiming();
        ConversationReader::resetCachesForTesting();
        state.ResumeTiming();
        const auto turns = ConversationReader::parseCodexTurns(
            r.path, kMaxTurns, true, withSeed ? std::optional(r.seed) : std::nullopt);
        // With a seed the tail window settles the list: it holds the window's turns only.
        if (turns.isEmpty() || turns.last().turnNumber != r.seed.first().turnNumber
            || (!withSeed && turns.size() != kMaxTurns))
            state.SkipWithError("wrong turn list");
    }
}
BENCHMARK(BM_ParseCodexTurnsCold)
    ->Args({10, 0})
    ->Args({10, 1})
    ->Args({50, 0})
    ->Args({50, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
