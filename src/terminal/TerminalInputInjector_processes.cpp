// Which program shows a tty, which ttys a program shows, and the runners of other programs.
// Process facts come from /proc; the owner of a tty is found by walking up from the processes
// on it to the terminal, multiplexer or editor that started them.
#include "terminal/TerminalInputInjector.h"

#include "terminal/TerminalInjectorSupport.h"

#include "platform/Clock.h"
#include "platform/CommandRunner.h"
#include "platform/HostApplications.h"
#include "platform/ProcessTable.h"
#include "platform/TextUtil.h"
#include "platform/Workspace.h"

#include <unistd.h>

using namespace TerminalInjectorSupport;

namespace {

constexpr qint64 ttyOwnerLifetimeMs = 30'000;
constexpr auto processTableLifetime = std::chrono::milliseconds(3000);
const QString osascriptPath = QStringLiteral("/usr/bin/osascript");

std::optional<HostApplications::Host> hostOf(const ProcessInfo& process)
{
    if (auto host = HostApplications::lookup(process.executableName()))
        return host;
    return HostApplications::lookup(process.name);
}

// Terminals and multiplexers own the ttys of the shells they start; an editor's terminal
// shell hangs below helper processes of the editor, so editors are followed outwards.
bool endsOwnerWalk(const ProcessInfo& process)
{
    const auto host = hostOf(process);
    return host && host->kind != HostApplications::Kind::editor;
}

QString applicationIdentity(const ProcessInfo& process)
{
    if (const auto host = hostOf(process))
        return host->displayName;
    return process.executablePath.value_or(process.name);
}

}  // namespace

std::shared_ptr<const ProcessSnapshot> TerminalInputInjector::processTable()
{
    return m_deps.processes->snapshot(processTableLifetime);
}

QList<pid_t> TerminalInputInjector::processesOnTTY(const QString& tty)
{
    QList<pid_t> pids;
    for (const ProcessInfo& process : processTable()->onTerminal(normalizedTTY(tty)))
        pids.append(process.pid);
    return pids;
}

std::optional<QString> TerminalInputInjector::ttyOfProcess(pid_t pid)
{
    const auto process = m_deps.processes->process(pid);
    return process ? process->tty : std::nullopt;
}

QSet<pid_t> TerminalInputInjector::windowOwnerPids() const
{
    QSet<pid_t> pids;
    for (const RunningApplication& app : m_deps.workspace->runningApplications())
        pids.insert(app.processIdentifier);
    return pids;
}

std::optional<pid_t> TerminalInputInjector::appAncestorPID(pid_t pid, const ProcessSnapshot& table)
{
    std::optional<QSet<pid_t>> windowOwners;
    return appAncestor(pid, table, windowOwners);
}

// The nearest application above the process, then outwards through that application's own
// helper processes (an editor's terminal shell hangs below a helper of the editor). A terminal
// or multiplexer is the owner at once: whatever started it is not showing this tty.
std::optional<pid_t> TerminalInputInjector::appAncestor(pid_t pid, const ProcessSnapshot& table,
                                                        std::optional<QSet<pid_t>>& windowOwners)
{
    if (pid < 2)
        return std::nullopt;
    std::optional<pid_t> owner;
    QString ownerIdentity;
    QSet<pid_t> visited;
    for (const ProcessInfo* current = table.find(pid); current && !visited.contains(current->pid);
         current = table.find(current->ppid)) {
        visited.insert(current->pid);
        if (owner) {
            if (applicationIdentity(*current) != ownerIdentity)
                break;
            owner = current->pid;
        } else if (hostOf(*current) || isWindowOwner(current->pid, windowOwners)) {
            owner = current->pid;
            ownerIdentity = applicationIdentity(*current);
            if (endsOwnerWalk(*current))
                break;
        }
        if (current->ppid < 2)
            break;
    }
    return owner;
}

bool TerminalInputInjector::isWindowOwner(pid_t pid, std::optional<QSet<pid_t>>& windowOwners) const
{
    // The display is asked once per walk, and only when no known host turned up first.
    if (!windowOwners)
        windowOwners = windowOwnerPids();
    return windowOwners->contains(pid);
}

std::optional<pid_t> TerminalInputInjector::ownerAppPID(const QString& tty)
{
    // A closed terminal's tty goes to the next terminal opened: an owner that is gone answers nothing.
    if (const auto cached = m_ttyOwnerCache.lookup(tty, m_deps.clock->now(), ttyOwnerLifetimeMs);
        cached && (!*cached || isRunning(**cached)))
        return *cached;
    // A listing from before the tty changed hands names the old owner, or none: what it does not
    // settle is asked of a fresh one before it is remembered.
    std::optional<pid_t> answer = ownerInTable(tty, *processTable());
    if (!answer || !isRunning(*answer))
        answer = ownerInTable(tty, *m_deps.processes->snapshot(std::chrono::milliseconds(0)));
    m_ttyOwnerCache.store(tty, m_deps.clock->now(), answer);
    return answer;
}

std::optional<pid_t> TerminalInputInjector::ownerInTable(const QString& tty, const ProcessSnapshot& table)
{
    std::optional<QSet<pid_t>> windowOwners;
    for (const ProcessInfo& process : table.onTerminal(normalizedTTY(tty)))
        if (const auto owner = appAncestor(process.pid, table, windowOwners))
            return owner;
    return std::nullopt;
}

bool TerminalInputInjector::isRunning(pid_t pid) const
{
    return m_deps.processes->process(pid).has_value();
}

std::optional<TerminalInputInjector::OwnerApplication> TerminalInputInjector::describeOwner(pid_t pid)
{
    const auto process = m_deps.processes->process(pid);
    if (!process)
        return std::nullopt;
    OwnerApplication owner;
    owner.pid = pid;
    owner.bundle = process->executableName().toLower();
    if (const auto host = hostOf(*process)) {
        owner.name = host->displayName.toLower();
        return owner;
    }
    for (const RunningApplication& app : m_deps.workspace->runningApplications())
        if (app.processIdentifier == pid)
            owner.name = app.localizedName.value_or(QString()).toLower();
    return owner;
}

std::optional<TerminalInputInjector::OwnerApplication> TerminalInputInjector::ownerApplication(const QString& tty)
{
    const auto pid = ownerAppPID(normalizedTTY(tty));
    return pid ? describeOwner(*pid) : std::nullopt;
}

QSet<QString> TerminalInputInjector::ownedTTYsOfApp(pid_t owner, const ProcessSnapshot& table)
{
    QSet<QString> ttys;
    std::optional<QSet<pid_t>> windowOwners;
    for (const ProcessInfo& process : table.processes) {
        if (!process.tty || process.tty->isEmpty())
            continue;
        if (appAncestor(process.pid, table, windowOwners) == owner)
            ttys.insert(shortTTYName(*process.tty));
    }
    return ttys;
}

std::optional<QString> TerminalInputInjector::runAppleScript(const QString& script, const QStringList& arguments)
{
    ProcessRequest request(osascriptPath, QStringList{QStringLiteral("-e"), script} + arguments);
    const ProcessResult result = m_deps.commands->run(request);
    if (!result.started) {
        log(QStringLiteral("osascript failed to start err=%1 could not be started").arg(osascriptPath));
        return std::nullopt;
    }
    if (!result.succeeded()) {
        log(QStringLiteral("osascript failed status=%1 err=%2")
                .arg(result.exitCode)
                .arg(TextUtil::decodeStrict(result.standardError).value_or(QString())));
        return std::nullopt;
    }
    return TextUtil::decodeStrict(result.standardOutput).value_or(QString());
}
