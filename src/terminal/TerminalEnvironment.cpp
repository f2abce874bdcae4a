// The environment and folder of the shells on a tty, read from /proc, and the terminals' tools.
#include "terminal/TerminalEnvironment.h"

#include "terminal/TtyOwnership.h"

#include "platform/Clock.h"
#include "platform/HostApplications.h"
#include "platform/ProcessTable.h"

#include <QFileInfo>

namespace {

constexpr qint64 lifetimeMs = 30'000;
const QString defaultSearchPath = QStringLiteral("/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");

bool isExecutableFile(const QString& path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

}  // namespace

TerminalEnvironment::TerminalEnvironment(TtyOwnership& ownership, ProcessTable& processes, Clock& clock,
                                         QProcessEnvironment environment)
    : m_ownership(ownership), m_processes(processes), m_clock(clock), m_environment(std::move(environment))
{
}

std::optional<QString> TerminalEnvironment::value(const QString& tty, const QString& key)
{
    const QString cacheKey = tty + QLatin1Char(':') + key;
    if (const auto cached = m_valueCache.lookup(cacheKey, m_clock.now(), lifetimeMs))
        return *cached;
    std::optional<QString> answer;
    for (pid_t pid : m_ownership.processesOnTTY(tty)) {
        const QString value = m_processes.environment(pid).value_or(QMap<QString, QString>()).value(key);
        if (!value.isEmpty()) {
            answer = value;
            break;
        }
    }
    m_valueCache.store(cacheKey, m_clock.now(), answer);
    return answer;
}

std::optional<QString> TerminalEnvironment::findCLI(const QString& name, const QStringList& candidates) const
{
    for (const QString& candidate : candidates)
        if (isExecutableFile(candidate))
            return candidate;
    const QString searchPath = m_environment.value(QStringLiteral("PATH"), defaultSearchPath);
    for (const QString& directory : searchPath.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QString path = directory + QLatin1Char('/') + name;
        if (isExecutableFile(path))
            return path;
    }
    return std::nullopt;
}

// The shell's directory rather than the terminal's own: application processes are asked last.
std::optional<QString> TerminalEnvironment::workingDirectory(const QString& tty)
{
    if (const auto cached = m_workingDirectoryCache.lookup(tty, m_clock.now(), lifetimeMs))
        return *cached;
    const auto table = m_ownership.processTable();
    const QList<pid_t> pids = m_ownership.processesOnTTY(tty);
    auto isApplication = [&](pid_t pid) {
        const ProcessInfo* process = table->find(pid);
        return process
               && (HostApplications::lookup(process->executableName()) || HostApplications::lookup(process->name));
    };
    std::optional<QString> answer;
    for (const bool applications : {false, true}) {
        for (pid_t pid : pids) {
            if (!applications && isApplication(pid))
                continue;
            if ((answer = m_processes.workingDirectory(pid)))
                break;
        }
        if (answer)
            break;
    }
    m_workingDirectoryCache.store(tty, m_clock.now(), answer);
    return answer;
}
