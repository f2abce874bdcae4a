#include "platform/PseudoTerminalProcess.h"

#include <QDir>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

QString systemError(const char* what, int error)
{
    return QString::fromLatin1(what) + QStringLiteral(" failed: ") + QString::fromLocal8Bit(std::strerror(error));
}

// Not ttyname(): its buffer is shared by every thread, and resumes start their terminals on
// threads of their own, so one could take another's name.
QString deviceName(int fd)
{
    char name[256];
    return ::ttyname_r(fd, name, sizeof name) == 0 ? QString::fromLocal8Bit(name) : QString();
}

/// NUL-terminated copies that stay alive while their pointers are handed to exec.
class CStrings {
public:
    explicit CStrings(const QStringList& texts)
    {
        for (const QString& text : texts)
            m_storage.push_back(text.toLocal8Bit());
        for (QByteArray& bytes : m_storage)
            m_pointers.push_back(bytes.data());
        m_pointers.push_back(nullptr);
    }
    [[nodiscard]] char* const* data() const { return m_pointers.data(); }

private:
    std::vector<QByteArray> m_storage;
    std::vector<char*> m_pointers;
};

/// The child's side between fork and exec: only calls that are safe there.
[[noreturn]] void becomeChild(int slave, const char* directory, const char* program, char* const* argv,
                              char* const* envp)
{
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    for (int target = 0; target < 3; ++target)
        ::dup2(slave, target);
    if (slave > 2)
        ::close(slave);
    if (directory && ::chdir(directory) != 0)
        ::_exit(127);
    ::execve(program, argv, envp);
    ::_exit(127);
}

/// Waits for the child's exit, ending it when it outlives `grace`; 128 + SIGKILL when even that fails.
int finishChild(PseudoTerminalProcess& process, std::chrono::milliseconds grace)
{
    if (const auto status = process.waitForExit(QDeadlineTimer(grace)))
        return *status;
    process.terminate(true);
    return process.waitForExit(QDeadlineTimer(2000)).value_or(128 + SIGKILL);
}

int exitStatusOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}

}  // namespace

std::variant<std::unique_ptr<PseudoTerminalProcess>, QString> PseudoTerminalProcess::start(const Launch& launch)
{
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return systemError("openpty", errno);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);  // dup2 gives the child's copies without it
    const QString slaveName = deviceName(slave);
    // Everything the child needs is made before fork: after it only the child's own calls run.
    const CStrings argv(QStringList{launch.program} + launch.arguments);
    const CStrings envp(launch.environment.toStringList());
    const QByteArray program = launch.program.toLocal8Bit();
    const QByteArray directory =
        launch.workingDirectory ? QDir::cleanPath(*launch.workingDirectory).toLocal8Bit() : QByteArray();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(master);
        ::close(slave);
        return systemError("fork", error);
    }
    if (pid == 0)
        becomeChild(slave, launch.workingDirectory ? directory.constData() : nullptr, program.constData(), argv.data(),
                    envp.data());
    ::close(slave);  // the master reports the end once the child's copies are gone too
    return std::unique_ptr<PseudoTerminalProcess>(new PseudoTerminalProcess(pid, master, slaveName));
}

PseudoTerminalProcess::Run PseudoTerminalProcess::run(const Launch& launch, std::chrono::milliseconds limit,
                                                      const std::function<void(const PseudoTerminalProcess&)>& started,
                                                      const std::function<void(const QByteArray&)>& onOutput,
                                                      const std::function<void()>& ending)
{
    auto startedOr = start(launch);
    if (const auto* error = std::get_if<QString>(&startedOr))
        return {.launchError = *error};
    PseudoTerminalProcess& process = *std::get<std::unique_ptr<PseudoTerminalProcess>>(startedOr);
    started(process);
    Run result;
    QDeadlineTimer deadline(limit);
    for (;;) {
        QByteArray bytes;
        const ReadStatus status = process.read(bytes, deadline);
        if (status == ReadStatus::data) {
            result.output += bytes;
            onOutput(bytes);
            continue;
        }
        if (status == ReadStatus::timedOut && !result.timedOut) {
            result.timedOut = true;
            process.terminate();
            deadline = QDeadlineTimer(2000);
            continue;
        }
        break;
    }
    ending();
    result.exitStatus = finishChild(process, std::chrono::milliseconds(5000));
    return result;
}

PseudoTerminalProcess::PseudoTerminalProcess(pid_t pid, int master, QString slaveName)
    : m_pid(pid), m_master(master), m_slaveName(std::move(slaveName))
{
}

PseudoTerminalProcess::~PseudoTerminalProcess()
{
    ::close(m_master);
    if (waitForExit(QDeadlineTimer(0)))
        return;
    terminate(true);
    (void)waitForExit(QDeadlineTimer(2000));
}

PseudoTerminalProcess::ReadStatus PseudoTerminalProcess::read(QByteArray& out, const QDeadlineTimer& deadline)
{
    for (;;) {
        pollfd watched{m_master, POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(std::min<qint64>(deadline.remainingTime(), 1 << 30)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            return ReadStatus::timedOut;
        char buffer[4096];
        const ssize_t count = ::read(m_master, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        // Linux answers EIO once the last holder of the slave side is gone.
        if (count <= 0)
            return ReadStatus::ended;
        out.append(buffer, count);
        return ReadStatus::data;
    }
}

void PseudoTerminalProcess::terminate(bool force)
{
    if (!m_exitStatus)
        ::kill(-m_pid, force ? SIGKILL : SIGTERM);
}

std::optional<int> PseudoTerminalProcess::waitForExit(const QDeadlineTimer& deadline)
{
    while (!m_exitStatus) {
        int status = 0;
        const pid_t reaped = ::waitpid(m_pid, &status, WNOHANG);
        if (reaped == m_pid) {
            m_exitStatus = exitStatusOf(status);
            break;
        }
        if (reaped < 0 && errno != EINTR) {
            m_exitStatus = 1;  // not ours to reap any more: count it as a failed run
            break;
        }
        if (deadline.hasExpired())
            return std::nullopt;
        QThread::msleep(20);
    }
    return m_exitStatus;
}
