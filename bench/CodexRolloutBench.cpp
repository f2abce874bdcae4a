// What reading Codex rollouts costs: the state of a 20 MB rollout read cold and again after
// 1 KB of growth, the discovery pass over 5,000 rollouts of one day, and the session record and
// state of the rollouts real Codex runs left, read cold.
#include "platform/Paths.h"
#include "transcripts/Caches.h"
#include "transcripts/codex/CodexApprovals.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

QByteArray record(const QString& type, const QJsonObject& payload)
{
    const QJsonObject line{{"timestamp", "2025-01-15T10:30:00.123Z"}, {"type", type}, {"payload", payload}};
    return QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
}

QByteArray event(const QJsonObject& payload) { return record(QStringLiteral("event_msg"), payload); }

// One turn the way Codex writes a busy one: reasoning, tool calls and outputs, usage, answers.
// Without `promptEvents` the prompt is only a user message item, as recent Codex versions write it.
QByteArray turn(int n, bool promptEvents = true)
{
    const QString id = QStringLiteral("t%1").arg(n);
    const QString prompt = QStringLiteral("Prompt number %1").arg(n);
    QByteArray bytes = event({{"type", "task_started"}, {"turn_id", id}, {"model_context_window", 258400}});
    if (promptEvents)
        bytes += event({{"type", "user_message"}, {"message", prompt}});
    else
        bytes += record(QStringLiteral("response_item"),
                        {{"type", "message"}, {"role", "user"},
                         {"content", QJsonArray{QJsonObject{{"type", "input_text"}, {"text", prompt}}}}});
    for (int call = 0; call < 20; ++call) {
        const QString callId = QStringLiteral("call_%1_%2").arg(n).arg(call);
        bytes += record(QStringLiteral("response_item"),
                        {{"type", "reasoning"}, {"encrypted_content", QString(2000, QLatin1Char('r'))}});
        bytes += record(QStringLiteral("response_item"),
                        {{"type", "function_call"}, {"call_id", callId}, {"name", "exec_command"},
                         {"arguments", R"({"cmd":"rg -n something src"})"}});
        bytes += record(QStringLiteral("response_item"),
                        {{"type", "function_call_output"}, {"call_id", callId}, {"output", QString(3000, QLatin1Char('o'))}});
        const QJsonObject usage{{"input_tokens", 9000}, {"output_tokens", 300}};
        bytes += event({{"type", "token_count"}, {"info", QJsonObject{{"last_token_usage", usage}}}});
        bytes += event({{"type", "agent_message"}, {"message", QStringLiteral("Step %1 done").arg(call)}});
    }
    return bytes + event({{"type", "task_complete"}, {"turn_id", id}});
}

class Home {
public:
    Home()
    {
        ConversationReader::resetCachesForTesting();
        Paths::setRoots({m_dir.path(), m_dir.path(), m_dir.path() + QStringLiteral("/.config"),
                         m_dir.path() + QStringLiteral("/.local/share")});
    }
    ~Home() { Paths::resetRoots(); }

    [[nodiscard]] QString dayFolder() const
    {
        return ConversationReader::codexSessionsDirectory()
               + QDate::currentDate().toString(QStringLiteral("/yyyy/MM/dd"));
    }

private:
    QTemporaryDir m_dir;
};

void writeFile(const QString& path, const QByteArray& bytes, QIODevice::OpenMode mode = QIODevice::Truncate)
{
    QDir().mkpath(path.left(path.lastIndexOf(QLatin1Char('/'))));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | mode))
        file.write(bytes);
}

QString writeLargeRollout(const Home& home, qint64 size, bool promptEvents = true)
{
    const QString path = home.dayFolder() + QStringLiteral("/rollout-2025-01-15T10-30-00-large.jsonl");
    QByteArray bytes = record(QStringLiteral("session_meta"), {{"id", "large"}, {"cwd", "/work/app"}, {"originator", "codex-tui"}});
    for (int n = 0; bytes.size() < size; ++n)
        bytes += turn(n, promptEvents);
    writeFile(path, bytes);
    return path;
}

// Argument 1: no prompt events, so the tail window grows to its largest.
void BM_ParseCodexMessages20MBCold(benchmark::State& state)
{
    Home home;
    const QString path = writeLargeRollout(home, 20'000'000, state.range(0) == 0);
    for (auto _ : state) {
        ConversationReader::resetCachesForTesting();
        benchmark::DoNotOptimize(ConversationReader::parseCodexMessages(path));
    }
}
BENCHMARK(BM_ParseCodexMessages20MBCold)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// `withinReuseWindow`: the append comes less than 2 s after the parse and carries no state
// marker, so only the growth is peeked at; otherwise the file is parsed again.
void BM_ParseCodexMessagesAfter1KBAppend(benchmark::State& state)
{
    const bool withinReuseWindow = state.range(0) != 0;
    Home home;
    const QString path = writeLargeRollout(home, 20'000'000);
    const QByteArray growth = event({{"type", "agent_message"}, {"message", QString(940, QLatin1Char('a'))}});
    QDateTime now = QDateTime::currentDateTimeUtc();
    for (auto _ : state) {
        state.PauseTiming();
        (void)ConversationReader::parseCodexMessages(path, now);
        writeFile(path, growth, QIODevice::Append);
        now = now.addMSecs(withinReuseWindow ? 1000 : 3000);
        state.ResumeTiming();
        benchmark::DoNotOptimize(ConversationReader::parseCodexMessages(path, now));
        now = now.addSecs(10);
    }
}
// Fixed iterations: each one re-parses the file untimed, which would dominate an adaptive run.
BENCHMARK(BM_ParseCodexMessagesAfter1KBAppend)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);

// A 10 MB rollout of one turn that keeps asking: escalated shell calls and "mcp__" tool calls,
// none answered until a quarter of each are near the end. Argument 0: the message state;
// argument 1: the MCP scan.
void BM_Codex10MBOfOpenRequests(benchmark::State& state)
{
    Home home;
    const QString path = home.dayFolder() + QStringLiteral("/rollout-2025-01-15T10-30-00-asking.jsonl");
    QByteArray bytes = event({{"type", "task_started"}, {"turn_id", "t1"}});
    QByteArray answers;
    for (int n = 0; bytes.size() < 10'000'000; ++n) {
        const QString shell = QStringLiteral("shell_%1").arg(n);
        const QString tool = QStringLiteral("tool_%1").arg(n);
        bytes += record(QStringLiteral("response_item"),
                        {{"type", "function_call"}, {"call_id", shell}, {"name", "exec_command"},
                         {"arguments", R"({"cmd":"curl -sS https://example.test","sandbox_permissions":"require_escalated"})"}});
        bytes += record(QStringLiteral("response_item"),
                        {{"type", "function_call"}, {"call_id", tool}, {"namespace", "mcp__github"}, {"name", "search"},
                         {"arguments", R"({"q":"open issues"})"}});
        if (n % 4 == 0)
            for (const QString& call : {shell, tool})
                answers += record(QStringLiteral("response_item"), {{"type", "function_call_output"}, {"call_id", call}});
    }
    writeFile(path, bytes + answers);
    const bool mcpScan = state.range(0) != 0;
    for (auto _ : state) {
        ConversationReader::resetCachesForTesting();
        if (mcpScan)
            benchmark::DoNotOptimize(ConversationReader::scanCodexMcpElicitations(path));
        else
            benchmark::DoNotOptimize(ConversationReader::parseCodexMessages(path));
    }
}
BENCHMARK(BM_Codex10MBOfOpenRequests)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);

// `cold`: every cache emptied first. Warm passes still read most files, because the caches
// hold 256 entries.
void BM_DiscoveryOver5000Rollouts(benchmark::State& state)
{
    const bool cold = state.range(0) != 0;
    Home home;
    const QByteArray small =
        record(QStringLiteral("session_meta"), {{"id", "s"}, {"cwd", "/work/app"}, {"originator", "codex-tui"}})
        + event({{"type", "task_started"}, {"turn_id", "t1"}})
        + event({{"type", "user_message"}, {"message", "hello"}}) + event({{"type", "agent_message"}, {"message", "hi"}})
        + event({{"type", "task_complete"}, {"turn_id", "t1"}});
    for (int i = 0; i < 5000; ++i)
        writeFile(home.dayFolder()
                      + QStringLiteral("/rollout-2025-01-15T10-30-00-0197a1b2-c3d4-e5f6-a7b8-%1.jsonl").arg(i, 12, 10, QLatin1Char('0')),
                  small);
    const QDateTime since = QDateTime::currentDateTime().addDays(-1);
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            ConversationReader::resetCachesForTesting();
            state.ResumeTiming();
        }
        const auto found = ConversationReader::readCodexConversations(since, false);
        if (found.size() != 5000)
            state.SkipWithError("not every rollout was found");
    }
}
BENCHMARK(BM_DiscoveryOver5000Rollouts)->Arg(1)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond);

// The recorded rollouts carry what the synthetic ones leave out: a session record of some 22 KB
// of instructions, a turn context of a few KB per turn, and record types no reader takes.
void BM_ReadRecordedRolloutsCold(benchmark::State& state)
{
    Home home;
    QStringList paths;
    QDirIterator recorded(QStringLiteral(VESTIBROOK_AGENT_RECORDINGS), {QStringLiteral("rollout-*.jsonl")}, QDir::Files,
                          QDirIterator::Subdirectories);
    while (recorded.hasNext()) {
        QFile source(recorded.next());
        if (!source.open(QIODevice::ReadOnly))
            continue;
        paths << home.dayFolder() + QLatin1Char('/') + recorded.fileName();
        writeFile(paths.last(), source.readAll());
    }
    if (paths.isEmpty())
        state.SkipWithError("no recorded rollout found");
    for (auto _ : state) {
        ConversationReader::resetCachesForTesting();
        for (const QString& path : std::as_const(paths)) {
            benchmark::DoNotOptimize(ConversationReader::parseCodexSessionMeta(path));
            benchmark::DoNotOptimize(ConversationReader::parseCodexMessages(path));
        }
    }
    state.counters["rollouts"] = double(paths.size());
}
BENCHMARK(BM_ReadRecordedRolloutsCold)->Unit(benchmark::kMicrosecond);

}  // namespace
