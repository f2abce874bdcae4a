/*
 * Support code for tests that run hook scripts as real child processes and observe what reaches an
 * event watcher over a local socket. Scripts are started with a small, controlled environment, fed
 * their input and then awaited through waitUntil. Events can be checked from the receiving side
 * through recorded watcher callbacks, or a raw socket client can exchange newline-ended JSON
 * directly. The rest points the program paths at a folder with or without the helper, and looks up
 * sample payloads in one JSON fixture.
 */
#include "HookTestSupport.h"

#include "platform/Paths.h"
#include "support/EventLoop.h"

#include <QFile>
#include <QJsonDocument>
#include <QProcessEnvironment>

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

LiveWatcher::LiveWatcher(const EventWatcher::Limits& limits, std::function<void()> releaseFreedMemory)
    : watcher(limits, std::move(releaseFreedMemory))
{
    // Each event is reported through two callbacks: this one raises the count and adds a record
    // with an empty payload, the raw one lowers the count and fills that payload in. A count of
    // zero means no record is still waiting for its second half.
    watcher.onEvent = [this](const QString& event, const QString& sessionId, const QString& cwd) {
        ++unpairedCalls;
        events.append({event, sessionId, cwd, {}});
    };
    watcher.onRawEvent = [this](const QString& event, const QJsonObject& payload) {
        --unpairedCalls;
        if (!events.isEmpty() && events.last().event == event)
            events.last().payload = payload;
    };
    // Both callbacks capture this and are set before listening starts, so even the first event is
    // recorded.
    watcher.startListening();
}

bool LiveWatcher::waitForEvents(qsizetype count, std::chrono::milliseconds timeout)
{
    return waitUntil([&] { return events.size() >= count && unpairedCalls == 0; }, timeout);
}

std::unique_ptr<QProcess> startScript(const QString& script, const QByteArray& input, const ScriptOptions& options)
{
    auto process = std::make_unique<QProcess>();
    // Starts empty instead of copying the test's own environment, so a script sees only what is
    // inserted here. The caller's options go in last and can replace PATH, HOME or LANG.
    QProcessEnvironment environment;
    // The system's interpreters first: a version manager's shims can take seconds to start.
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin:") + qEnvironmentVariable("PATH"));
    environment.insert(QStringLiteral("HOME"), Paths::home());
    environment.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    for (auto it = options.environment.cbegin(); it != options.environment.cend(); ++it)
        environment.insert(it.key(), it.value());
    process->setProcessEnvironment(environment);
    process->setWorkingDirectory(options.workingDirectory.isEmpty() ? Paths::home() : options.workingDirectory);
    const auto setup = options.childSetup;
    // Runs in the child before the script is executed. The new session leaves it without a
    // controlling terminal, and the caller's setup runs after that.
    process->setChildProcessModifier([setup] {
        ::setsid();
        if (setup)
            setup();
    });
    // The file's own first line chooses its interpreter, as when an agent runs its command.
    process->start(script);
    process->waitForStarted();
    process->write(input);
    // The channel closes once the queued input is written, so a script that reads to end of input
    // can finish.
    process->closeWriteChannel();
    return process;
}

ScriptRun finishScript(QProcess& process, std::chrono::milliseconds timeout)
{
    const bool ended = waitUntil([&] { return process.state() == QProcess::NotRunning; }, timeout);
    if (!ended) {
        process.kill();
        process.waitForFinished();
        return {-1, process.readAllStandardOutput(), process.readAllStandardError()};
    }
    // A script that exits with 2 yields 2; one ended by a signal yields -1, the same value as a
    // timeout.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput(),
            process.readAllStandardError()};
}

ScriptRun runScript(const QString& script, const QByteArray& input, const ScriptOptions& options)
{
    const auto process = startScript(script, input, options);
    return finishScript(*process);
}

QString builtHookHelper()
{
    return QStringLiteral(VESTIBROOK_HOOK_HELPER);
}

void useProgramsFolder(const QString& folder)
{
    // Changes a copy of the current roots, so the others keep their values.
    Paths::Roots roots = Paths::roots();
    roots.programs = folder;
    Paths::setRoots(roots);
}

void useBuiltHookHelper()
{
    useProgramsFolder(QFileInfo(builtHookHelper()).absolutePath());
}

void useNoHookHelper()
{
    useProgramsFolder(Paths::home(QStringLiteral("no-helper")));
}

namespace {
sockaddr_un unixAddress(const QString& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(path);
    // The zeroed struct and the limit of one byte less than the array keep the path terminated:
    // with 108 bytes, at most 107 are copied.
    std::memcpy(address.sun_path, bytes.constData(), std::min(size_t(bytes.size()), sizeof address.sun_path - 1));
    return address;
}
}  // namespace

// Leaves a socket file that refuses connections, since nothing listens on it. The caller owns the
// returned descriptor; -1 means the bind failed.
int bindWithoutListening(const QString& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = unixAddress(path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

SocketClient::SocketClient(const QString& socketPath)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = unixAddress(socketPath);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        m_fd = fd;
    else
        ::close(fd);
}

SocketClient::~SocketClient()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// MSG_NOSIGNAL keeps a vanished peer from killing the test with SIGPIPE. The result is dropped.
void SocketClient::send(const QByteArray& bytes)
{
    (void)!::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
}

// Takes in what has arrived, without waiting.
void SocketClient::readAvailable()
{
    pollfd ready{m_fd, POLLIN, 0};
    if (m_closed || ::poll(&ready, 1, 0) <= 0)
        return;
    char chunk[4096];
    const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
    // Zero is the peer's orderly close and a negative value an error; both end reading for good,
    // but buffered bytes stay available.
    if (n <= 0)
        m_closed = true;
    else
        m_buffer.append(chunk, n);
}

QJsonObject SocketClient::readReply(std::chrono::milliseconds timeout)
{
    waitUntil([&] { return readAvailable(), m_buffer.contains('\n') || m_closed; }, timeout);
    // Takes one line and keeps the rest for the next call: with "{}\n[" buffered, end is 2, three
    // bytes go and "[" stays. Without a newline the result is an empty object and the partial line
    // remains.
    const qsizetype end = m_buffer.indexOf('\n');
    if (end < 0)
        return {};
    const QByteArray line = m_buffer.left(end);
    m_buffer.remove(0, end + 1);
    return QJsonDocument::fromJson(line).object();
}

bool SocketClient::waitForClose(std::chrono::milliseconds timeout)
{
    return waitUntil([&] { return readAvailable(), m_closed; }, timeout);
}

QString fixturePath(const QString& relative)
{
    return QStringLiteral(VESTIBROOK_HOOK_FIXTURES "/") + relative;
}

namespace {
QJsonObject fixtures()
{
    QFile file(fixturePath(QStringLiteral("hook-payloads.json")));
    file.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(file.readAll()).object();
}
}  // namespace

QJsonObject fixturePayload(const QString& agent, const QString& event)
{
    return fixtures().value(agent).toObject().value(event).toObject().value(QLatin1String("payload")).toObject();
}

QStringList fixtureEvents(const QString& agent)
{
    // QJsonObject returns its keys sorted, not in file order; an unknown agent gives an empty
    // list.
    return fixtures().value(agent).toObject().keys();
}
