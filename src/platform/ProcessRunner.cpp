#include "platform/ProcessRunner.h"

#include <QDeadlineTimer>
#include <QProcess>

#include <csignal>
#include <unistd.h>

namespace ProcessRunner {
namespace {

// The child leads its own process group, so that a time-out also ends whatever it started.
void startOwnProcessGroup()
{
    ::setpgid(0, 0);
}

void killGroup(QProcess& process)
{
    if (const qint64 pid = process.processId(); pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
    process.kill();
    process.waitForFinished(1000);
}

}  // namespace

ProcessResult run(const ProcessRequest& request)
{
    ProcessResult result;
    QProcess process;
    process.setChildProcessModifier(startOwnProcessGroup);
    if (request.workingDirectory)
        process.setWorkingDirectory(*request.workingDirectory);
    if (request.environment)
        process.setProcessEnvironment(*request.environment);

    const QDeadlineTimer deadline(request.timeout);
    process.start(request.program, request.arguments, QIODevice::ReadWrite);
    if (!process.waitForStarted(int(std::max<qint64>(deadline.remainingTime(), 1))))
        return result;
    result.started = true;

    if (!request.standardInput.isEmpty())
        process.write(request.standardInput);
    process.closeWriteChannel();

    // waitForFinished keeps draining both pipes into QProcess's buffers while it waits,
    // so a chatty child never blocks on a full pipe.
    if (!process.waitForFinished(int(std::max<qint64>(deadline.remainingTime(), 1)))) {
        result.timedOut = true;
        killGroup(process);
    }
    result.standardOutput = process.readAllStandardOutput();
    result.standardError = process.readAllStandardError();
    result.crashed = process.exitStatus() == QProcess::CrashExit && !result.timedOut;
    result.exitCode = result.timedOut ? -1 : process.exitCode();
    return result;
}

}  // namespace ProcessRunner
