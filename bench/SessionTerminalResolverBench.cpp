// How long one session terminal resolution takes on a busy machine: a fake process tree of 300
// processes (40 of them agents) and a 10 MB permission-hook log, for a Codex session the log
// names near its end and for a Claude session it never names (the tail read, then the scan).
#include "terminal/SessionTerminalResolver.h"
#include "terminal/SessionTTYDiscovery.h"

#include "platform/Clock.h"
#include "platform/CommandRunner.h"
#include "platform/Paths.h"
#include "platform/ProcessTable.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <unistd.h>

namespace {

const QByteArray codexId = "019a1b2c-7d8e-7f00-8a9b-0c1d2e3f4a5b";
const QByteArray claudeId = "5f0c1a2b-1111-2222-3333-444455556666";

void write(const QString& path, const QByteArray& content)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(content);
}

// A /proc layout: shells on pts/1..260, then 40 agents (claude and codex alternating) on
// pts/261..300, each working in its own project; the Claude session's agent names its id.
void addProcess(const QString& root, int pid, int pts, const QByteArray& name, const QByteArray& args, const QString& cwd)
{
    const QString p = root + u'/' + QString::number(pid);
    QDir().mkpath(p + QStringLiteral("/fd"));
    const QByteArray n = QByteArray::number(pid);
    const QByteArray tty = QByteArray::number((136 << 8) | pts);
    write(p + QStringLiteral("/stat"), n + " (" + name + ") S 1 " + n + " " + n + " " + tty + " " + n
                                           + " 4194560 1 0 0 0 5 3 0 0 20 0 1 0 12345 1000000 200 0 0 0\n");
    write(p + QStringLiteral("/cmdline"), QByteArray(args).replace(' ', '\0') + '\0');
    ::symlink(QFile::encodeName(cwd).constData(), QFile::encodeName(p + QStringLiteral("/cwd")).constData());
}

// The agents' own tools are never started here: the resolution answers from /proc and the log.
class NoCommands final : public CommandRunner {
public:
    ProcessResult run(const ProcessRequest&) override { return {}; }
};

struct Machine {
    QTemporaryDir dir;
    QString proc = dir.filePath(QStringLiteral("proc"));
    QString home = dir.filePath(QStringLiteral("home"));
    QString hookLog = dir.filePath(QStringLiteral("permhook.log"));

    Machine()
    {
        QDir().mkpath(proc);
        write(proc + QStringLiteral("/stat"), "btime 1700000000\n");
        for (int pid = 1000; pid < 1260; ++pid)
            addProcess(proc, pid, pid - 999, "bash", "-bash", home);
        for (int i = 0; i < 40; ++i) {
            const QString cwd = home + QStringLiteral("/src/p%1").arg(i);
            QDir().mkpath(cwd);
            const bool claude = i % 2 == 0;
            const QByteArray args = claude ? (i == 0 ? "claude --resume " + claudeId : QByteArray("claude")) : QByteArray("codex");
            addProcess(proc, 2000 + i, 261 + i, claude ? "claude" : "codex", args, cwd);
        }
        QByteArray log;
        log.reserve(10 * 1024 * 1024 + 200);
        for (int line = 0; log.size() < 10 * 1024 * 1024; ++line)
            log += "[codex] 12:00:00 permission sid=" + QByteArray::number(line % 997).rightJustified(8, '0')
                   + "-aaaa-bbbb-cccc-dddddddddddd tool=Bash tty=/dev/pts/" + QByteArray::number(line % 300) + " pane=none\n";
        log += "[codex] 12:00:01 permission sid=" + codexId + " tool=Bash tty=/dev/pts/262 pane=none\n";
        log += QByteArray(2000, ' ') + '\n';
        write(hookLog, log);
        Paths::setRoots({home, dir.filePath(QStringLiteral("tmp")), home + QStringLiteral("/.config"), home + QStringLiteral("/.local/share"), dir.path()});
    }

    SessionTerminalResolver resolver() const
    {
        SessionTerminalResolver::Dependencies deps = SessionTerminalResolver::Dependencies::system();
        deps.processes = std::make_shared<ProcessTable>(proc);
        deps.discovery = std::make_shared<SessionTTYDiscovery>(SessionTTYDiscovery::Dependencies{deps.processes, std::make_shared<NoCommands>(), Clock::system()});
        deps.log = [](const QString&) {};
        deps.hookLogPath = hookLog;
        return SessionTerminalResolver(std::move(deps));
    }
};

void resolveRepeatedly(benchmark::State& state, const QByteArray& sessionId, const QString& project, const QString& agent,
                       const QString& expected)
{
    Machine machine;
    SessionTerminalResolver resolver = machine.resolver();
    const QString folder = machine.home + QStringLiteral("/src/") + project;
    for (auto _ : state) {
        if (resolver.resolveSessionTTY(QString::fromLatin1(sessionId), folder, agent) != expected)
            state.SkipWithError("wrong terminal");
    }
}

void BM_CodexSessionFoundInHookLog(benchmark::State& state)
{
    resolveRepeatedly(state, codexId, QStringLiteral("p1"), QStringLiteral("codex"), QStringLiteral("/dev/pts/262"));
}
BENCHMARK(BM_CodexSessionFoundInHookLog)->Unit(benchmark::kMillisecond);

void BM_ClaudeSessionFoundByProcessScan(benchmark::State& state)
{
    resolveRepeatedly(state, claudeId, QStringLiteral("p0"), QStringLiteral("claude"), QStringLiteral("/dev/pts/261"));
}
BENCHMARK(BM_ClaudeSessionFoundByProcessScan)->Unit(benchmark::kMillisecond);

}  // namespace
