// Process facts come from /proc.
#include "terminal/TtyOwnership.h"

#include "terminal/TerminalInjectorSupport.h"

#include "platform/Clock.h"
#include "platform/HostApplications.h"
#include "platform/ProcessTable.h"
#include "platform/Workspace.h"

#include <algorithm>

using namespace TerminalInjectorSupport;

namespace {

constexpr qint64 ttyOwnerLifetimeMs = 30'000;
constexpr auto processTableLifetime = std::chrono::milliseconds(3000);

// Terminals and editors that host agents' terminals but cannot be addressed exactly.
const QStringList hostMarkers{
    QStringLiteral("superset"), QStringLiteral("ghostty"),   QStringLiteral("warp"),
    QStringLiteral("cursor"),   QStringLiteral("windsurf"),  QStringLiteral("vscode"),
    QStringLiteral("visual studio code"), QStringLiteral("code"), QStringLiteral("zed"),
    QStringLiteral("wezterm"),  QStringLiteral("kitty"),     QStringLiteral("alacritty"),
    QStringLiteral("jetbrains"), QStringLiteral("intellij"), QStringLiteral("webstorm"),
    QStringLiteral("pycharm"),  QStringLiteral("android studio")};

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

bool TtyOwnership::OwnerApplication::isTerminalHost() const
{
    return std::any_of(hostMarkers.cbegin(), hostMarkers.cend(), [&](const QString& marker) { return mentions(marker); });
}

TtyOwnership::TtyOwnership(ProcessTable& processes, Workspace& workspace, Clock& clock)
    : m_processes(processes), m_workspace(workspace), m_clock(clock)
{
}

std::shared_ptr<const ProcessSnapshot> TtyOwnership::processTable()
{
    return m_processes.snapshot(processTableLifetime);
}

QList<pid_t> TtyOwnership::processesOnTTY(const QString& tty)
{
    QList<pid_t> pids;
    for (const ProcessInfo& process : processTable()->onTerminal(normalizedTTY(tty)))
        pids.append(process.pid);
    return pids;
}

std::optional<QString> TtyOwnership::ttyOfProcess(pid_t pid)
{
    const auto process = m_processes.process(pid);
    return process ? process->tty : std::nullopt;
}

QSet<pid_t> TtyOwnership::windowOwnerPids() const
{
    QSet<pid_t> pids;
    for (const RunningApplication& app : m_workspace.runningApplications())
        pids.insert(app.processIdentifier);
    return pids;
}

std::optional<pid_t> TtyOwnership::appAncestorPID(pid_t pid, const ProcessSnapshot& table)
{
    std::optional<QSet<pid_t>> windowOwners;
    return appAncestor(pid, table, windowOwners);
}

// The nearest application above the process, then outwards through that application's own
// helper processes (an editor's terminal shell hangs below a helper of the editor). A terminal
// or multiplexer is the owner at once: whatever started it is not showing this tty.
std::optional<pid_t> TtyOwnership::appAncestor(pid_t pid, const ProcessSnapshot& table,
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

bool TtyOwnership::isWindowOwner(pid_t pid, std::optional<QSet<pid_t>>& windowOwners) const
{
    // The display is asked once per walk, and only when no known host turned up first.
    if (!windowOwners)
        windowOwners = windowOwnerPids();
    return windowOwners->contains(pid);
}

std::optional<pid_t> TtyOwnership::ownerAppPID(const QString& tty)
{
    // A closed terminal's tty goes to the next terminal opened: an owner that is gone answers nothing.
    if (const auto cached = m_ttyOwnerCache.lookup(tty, m_clock.now(), ttyOwnerLifetimeMs);
        cached && (!*cached || isRunning(**cached)))
        return *cached;
    // A listing from before the tty changed hands names the old owner, or none: what it does not
    // settle is asked of a fresh one before it is remembered.
    std::optional<pid_t> answer = ownerInTable(tty, *processTable());
    if (!answer || !isRunning(*answer))
        answer = ownerInTable(tty, *m_processes.snapshot(std::chrono::milliseconds(0)));
    m_ttyOwnerCache.store(tty, m_clock.now(), answer);
    return answer;
}

std::optional<pid_t> TtyOwnership::ownerInTable(const QString& tty, const ProcessSnapshot& table)
{
    std::optional<QSet<pid_t>> windowOwners;
    for (const ProcessInfo& process : table.onTerminal(normalizedTTY(tty)))
        if (const auto owner = appAncestor(process.pid, table, windowOwners))
            return owner;
    return std::nullopt;
}

bool TtyOwnership::isRunning(pid_t pid) const
{
    return m_processes.process(pid).has_value();
}

std::optional<TtyOwnership::OwnerApplication> TtyOwnership::describeOwner(pid_t pid)
{
    const auto process = m_processes.process(pid);
    if (!process)
        return std::nullopt;
    OwnerApplication owner;
    owner.pid = pid;
    owner.bundle = process->executableName().toLower();
    if (const auto host = hostOf(*process)) {
        owner.name = host->displayName.toLower();
        return owner;
    }
    for (const RunningApplication& app : m_workspace.runningApplications())
        if (app.processIdentifier == pid)
            owner.name = app.localizedName.value_or(QString()).toLower();
    return owner;
}

std::optional<TtyOwnership::OwnerApplication> TtyOwnership::ownerApplication(const QString& tty)
{
    const auto pid = ownerAppPID(normalizedTTY(tty));
    return pid ? describeOwner(*pid) : std::nullopt;
}

bool TtyOwnership::isSupersetTTY(const QString& tty)
{
    const auto owner = ownerApplication(tty);
    return owner && owner->mentions(QStringLiteral("superset"));
}

bool TtyOwnership::isAppleTerminalTTY(const QString& tty)
{
    const auto owner = ownerApplication(tty);
    return owner && owner->isAppleTerminal();
}

QSet<QString> TtyOwnership::ownedTTYsOfApp(pid_t owner, const ProcessSnapshot& table)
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
