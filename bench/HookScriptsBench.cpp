// What a hook costs the agent that runs it: the commands the installer put in the agent's
// settings, started as an agent starts them (through /bin/sh -c, no controlling terminal,
// the payload on a pipe), with the compiled helper and with the Python fallback, while the
// app listens, after it quit and after it crashed (a socket file that refuses). And how soon
// a waiting permission hook exits once the app decides. Each reports the median of its runs
// as "median_ms"; those timed against a yardstick (a minimal compiled socket client, or the
// user's own status line unwrapped) run it between their own runs and report its median as
// "base_ms" and the ratio of the medians as "x_base"; "cpu_ms", "base_cpu_ms" and
// "cpu_x_base" are the same for the processor time the processes used.
#include "agents/EventWatcher.h"
#include "agents/HookInstaller.h"
#include "platform/HeapTrim.h"
#include "platform/Paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

enum Engine { Helper, Python };
enum App { Running, Quit, Crashed };

QCoreApplication& application()
{
    static int argc = 1;
    static char name[] = "bench_hook_scripts";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

QByteArray recordedPayload(const char* event)
{
    QFile file(QStringLiteral(VESTIBROOK_AGENT_RECORDINGS "/hook-payloads.json"));
    file.open(QIODevice::ReadOnly);
    const QJsonObject payload = QJsonDocument::fromJson(file.readAll())
                                    .object()
                                    .value(QLatin1String("claude"))
                                    .toObject()
                                    .value(QLatin1String(event))
                                    .toObject()
                                    .value(QLatin1String("payload"))
                                    .toObject();
    return QJsonDocument(payload).toJson(QJsonDocument::Compact);
}

/// A temporary home with the hooks installed for one engine, and the app's socket in it.
class HookHome {
public:
    /// `userStatusLine`: the user's own status-line command, wrapped by the installer.
    explicit HookHome(Engine engine, const QString& userStatusLine = {})
    {
        application();
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        Paths::Roots roots{m_dir.path(), m_dir.path(), m_dir.path(), m_dir.path()};
        roots.programs = engine == Helper ? QFileInfo(QStringLiteral(VESTIBROOK_HOOK_HELPER)).absolutePath()
                                          : m_dir.path() + QStringLiteral("/no-helper");
        Paths::setRoots(roots);
        if (!userStatusLine.isEmpty())
            writeClaudeSettings(QJsonObject{{QStringLiteral("statusLine"),
                                             QJsonObject{{QStringLiteral("type"), QStringLiteral("command")},
                                                         {QStringLiteral("command"), userStatusLine}}}});
        HookInstaller::installAll();
        m_environment = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + QFile::encodeName(m_dir.path()).toStdString()};
        // Made once the roots point into the temporary home, where the scripts look for it.
        watcher = std::make_unique<EventWatcher>(EventWatcher::Limits{}, releaseFreedHeap);
    }

    ~HookHome()
    {
        watcher.reset();
        if (m_stale >= 0)
            ::close(m_stale);
        Paths::resetRoots();
    }

    void setApp(App app)
    {
        if (app == Running) {
            watcher->startListening();
            return;
        }
        watcher->stopListening();
        if (app == Crashed) {
            m_stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const QByteArray path = QFile::encodeName(watcher->socketPath());
            std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
            ::bind(m_stale, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        }
    }

    /// The command the installer registered with Claude Code for `event`.
    QString hookCommand(const char* event) const
    {
        return claudeSettings()
            .value(QLatin1String("hooks")).toObject()
            .value(QLatin1String(event)).toArray().first().toObject()
            .value(QLatin1String("hooks")).toArray().first().toObject()
            .value(QLatin1String("command")).toString();
    }

    /// The status-line command the installer left in Claude Code's settings.
    QString statusLineCommand() const
    {
        return claudeSettings().value(QLatin1String("statusLine")).toObject().value(QLatin1String("command")).toString();
    }

    /// Starts `command` with /bin/sh -c, in a session of its own, with `input` on a pipe;
    /// its output goes to `output`.
    pid_t start(const QString& command, const QByteArray& input, int output) const
    {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0)
            return -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        const std::string text = command.toStdString();
        char shell[] = "sh";
        char dashC[] = "-c";
        char* argv[] = {shell, dashC, const_cast<char*>(text.c_str()), nullptr};
        std::vector<char*> env;
        for (const std::string& entry : m_environment)
            env.push_back(const_cast<char*>(entry.c_str()));
        env.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, env.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(in[0]);
        (void)!::write(in[1], input.constData(), size_t(input.size()));  // payloads fit in the pipe
        ::close(in[1]);
        return pid;
    }

    std::unique_ptr<EventWatcher> watcher;

private:
    QString claudeSettingsPath() const { return m_dir.filePath(QStringLiteral(".claude/settings.json")); }

    QJsonObject claudeSettings() const
    {
        QFile file(claudeSettingsPath());
        file.open(QIODevice::ReadOnly);
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    void writeClaudeSettings(const QJsonObject& settings) const
    {
        QDir().mkpath(m_dir.filePath(QStringLiteral(".claude")));
        QFile file(claudeSettingsPath());
        file.open(QIODevice::WriteOnly);
        file.write(QJsonDocument(settings).toJson());
    }

    QTemporaryDir m_dir;
    std::vector<std::string> m_environment;
    int m_stale = -1;
};

double median(std::vector<double> milliseconds)
{
    std::sort(milliseconds.begin(), milliseconds.end());
    return milliseconds.empty() ? 0.0 : milliseconds[milliseconds.size() / 2];
}

void reportMedian(benchmark::State& state, const std::vector<double>& milliseconds)
{
    state.counters["median_ms"] = median(milliseconds);
}

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Waits for `pid` to end; the processor time it used, in milliseconds.
double waitForExit(pid_t pid)
{
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const auto milliseconds = [](const timeval& time) { return double(time.tv_sec) * 1000 + double(time.tv_usec) / 1000; };
    return milliseconds(usage.ru_utime) + milliseconds(usage.ru_stime);
}

struct Run {
    double wall = 0;  ///< from the start to the exit, in milliseconds
    double cpu = 0;   ///< processor time, in milliseconds
};

Run timeRun(const HookHome& home, const QString& command, const QByteArray& payload, int output)
{
    const Clock::time_point start = Clock::now();
    const double cpu = waitForExit(home.start(command, payload, output));
    return {millisecondsSince(start), cpu};
}

// Runs `command` once per iteration, timing it from its start to its exit; the app's main
// loop turns between runs, as it would between events. With a `base` command, that runs
// between the runs too, so that both see the same load of the machine; the processor times
// are compared too, as they suffer less from a busy machine than the wall-clock times.
void timeRuns(benchmark::State& state, const HookHome& home, const QString& command, const QByteArray& payload,
              const QString& base = {})
{
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::vector<double> wall, cpu, baseWall, baseCpu;
    for (auto _ : state) {
        const Run run = timeRun(home, command, payload, devNull);
        wall.push_back(run.wall);
        cpu.push_back(run.cpu);
        state.SetIterationTime(run.wall / 1000);
        QCoreApplication::processEvents();
        if (!base.isEmpty()) {
            const Run baseRun = timeRun(home, base, payload, devNull);
            baseWall.push_back(baseRun.wall);
            baseCpu.push_back(baseRun.cpu);
            QCoreApplication::processEvents();
        }
    }
    ::close(devNull);
    reportMedian(state, wall);
    state.counters["cpu_ms"] = median(cpu);
    if (!baseWall.empty()) {
        state.counters["base_ms"] = median(baseWall);
        state.counters["x_base"] = median(wall) / median(baseWall);
        state.counters["base_cpu_ms"] = median(baseCpu);
        state.counters["cpu_x_base"] = median(cpu) / median(baseCpu);
    }
}

QString shellQuoted(const QString& text)
{
    return QLatin1Char('\'') + QString(text).replace(QLatin1String("'"), QLatin1String("'\\''")) + QLatin1Char('\'');
}

// The yardstick: a compiled program that does no more than send the payload to the app.
QString minimalClientCommand(const HookHome& home)
{
    return shellQuoted(QStringLiteral(VESTIBROOK_MINIMAL_HOOK_CLIENT)) + QLatin1Char(' ') +
           shellQuoted(home.watcher->socketPath());
}

// The yardstick alone, started as the hooks are.
void BM_MinimalClient(benchmark::State& state)
{
    HookHome home(Helper);
    home.setApp(Running);
    home.watcher->onRawEvent = [](const QString&, const QJsonObject&) {};
    timeRuns(state, home, minimalClientCommand(home), recordedPayload("PostToolUse"));
}
BENCHMARK(BM_MinimalClient)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

// One PostToolUse event through hook.sh, as every tool call of an agent sends it.
void BM_ForwardEvent(benchmark::State& state)
{
    HookHome home(Engine(state.range(0)));
    home.setApp(App(state.range(1)));
    home.watcher->onRawEvent = [](const QString&, const QJsonObject&) {};
    timeRuns(state, home, home.hookCommand("PostToolUse"), recordedPayload("PostToolUse"), minimalClientCommand(home));
}
BENCHMARK(BM_ForwardEvent)
    ->ArgNames({"python", "app"})
    ->ArgsProduct({{Helper, Python}, {Running, Quit, Crashed}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

// One status-line refresh through the wrapper, with the rate limits in its input: alone
// (against the minimal client), and wrapping a user's status line (against that command
// run unwrapped, as before the app was installed).
void BM_StatusLine(benchmark::State& state)
{
    const QString userStatusLine = QStringLiteral("head -c 20");
    const bool wrapsUsers = state.range(1) != 0;
    HookHome home(Engine(state.range(0)), wrapsUsers ? userStatusLine : QString());
    home.setApp(Running);
    home.watcher->onRawEvent = [](const QString&, const QJsonObject&) {};
    const QByteArray input = R"({"model":{"id":"m"},"rate_limits":{"five_hour":{"used_percentage":12}}})";
    timeRuns(state, home, home.statusLineCommand(), input, wrapsUsers ? userStatusLine : minimalClientCommand(home));
}
BENCHMARK(BM_StatusLine)
    ->ArgNames({"python", "users"})
    ->ArgsProduct({{Helper, Python}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

// The blocking permission hook with no app to ask: it must give the question back at once.
void BM_PermissionRequestWithoutTheApp(benchmark::State& state)
{
    HookHome home(Engine(state.range(0)));
    home.setApp(Quit);
    timeRuns(state, home, home.hookCommand("PermissionRequest"), recordedPayload("PermissionRequest"));
}
BENCHMARK(BM_PermissionRequestWithoutTheApp)
    ->ArgNames({"python"})
    ->Arg(Helper)
    ->Arg(Python)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50);

// From the app's decision to the waiting hook's exit with the agent's answer printed.
void BM_DecisionToHookExit(benchmark::State& state)
{
    HookHome home(Engine(state.range(0)));
    home.setApp(Running);
    QString waiting;
    home.watcher->onRawEvent = [&](const QString&, const QJsonObject& payload) {
        waiting = payload.value(QLatin1String("hook_request_id")).toString();
    };
    const QByteArray payload = recordedPayload("PermissionRequest");
    std::vector<double> runs;
    for (auto _ : state) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe");
            break;
        }
        waiting.clear();
        const pid_t pid = home.start(home.hookCommand("PermissionRequest"), payload, out[1]);
        ::close(out[1]);
        const Clock::time_point asked = Clock::now();
        while ((waiting.isEmpty() || !home.watcher->isWaiting(waiting)) && millisecondsSince(asked) < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        const Clock::time_point start = Clock::now();
        if (!home.watcher->deliverDecision(waiting, QStringLiteral("allow"))) {
            state.SkipWithError("the hook never waited for the app");
            ::kill(pid, SIGKILL);
            waitForExit(pid);
            ::close(out[0]);
            break;
        }
        char answer[512];
        while (::read(out[0], answer, sizeof answer) > 0) {
        }
        waitForExit(pid);
        const double elapsed = millisecondsSince(start);
        ::close(out[0]);
        runs.push_back(elapsed);
        state.SetIterationTime(elapsed / 1000);
    }
    reportMedian(state, runs);
}
BENCHMARK(BM_DecisionToHookExit)
    ->ArgNames({"python"})
    ->Arg(Helper)
    ->Arg(Python)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50);

}  // namespace
