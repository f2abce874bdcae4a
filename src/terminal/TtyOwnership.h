#pragma once

#include "terminal/TimedCache.h"

#include <QList>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>
#include <sys/types.h>

class Clock;
class ProcessTable;
class Workspace;
struct ProcessSnapshot;

/// Which program shows a tty and which ttys a program shows, from the process table: the owner
/// of a tty is found by walking up from the processes on it to the terminal, multiplexer or
/// editor that started them. Owners are remembered for 30 s under their own lock.
class TtyOwnership final {
public:
    /// The program that shows a tty, as its routes are chosen: name and identifier lower-cased.
    struct OwnerApplication {
        pid_t pid = 0;
        QString name;
        QString bundle;
        [[nodiscard]] bool mentions(const QString& marker) const { return name.contains(marker) || bundle.contains(marker); }
        [[nodiscard]] bool isAppleTerminal() const
        {
            return name == QLatin1String("terminal") || bundle == QLatin1String("com.apple.terminal");
        }
        /// A known terminal or editor that hosts agents' terminals but no exact route addresses.
        [[nodiscard]] bool isTerminalHost() const;
    };

    TtyOwnership(ProcessTable& processes, Workspace& workspace, Clock& clock);

    /// A listing at most 3 s old.
    [[nodiscard]] std::shared_ptr<const ProcessSnapshot> processTable();
    /// The process of the program that shows the tty; remembered for 30 s while it runs, an
    /// absent one too.
    [[nodiscard]] std::optional<pid_t> ownerAppPID(const QString& tty);
    [[nodiscard]] std::optional<OwnerApplication> ownerApplication(const QString& tty);
    [[nodiscard]] bool isSupersetTTY(const QString& tty);
    [[nodiscard]] bool isAppleTerminalTTY(const QString& tty);
    [[nodiscard]] std::optional<pid_t> appAncestorPID(pid_t pid, const ProcessSnapshot& table);
    /// Processes whose controlling terminal is the tty, in pid order.
    [[nodiscard]] QList<pid_t> processesOnTTY(const QString& tty);
    /// Names (without "/dev/") of the ttys of every process the owner shows.
    [[nodiscard]] QSet<QString> ownedTTYsOfApp(pid_t owner, const ProcessSnapshot& table);
    /// The terminal of a process as a "/dev/" path; absent without one.
    [[nodiscard]] std::optional<QString> ttyOfProcess(pid_t pid);

private:
    [[nodiscard]] std::optional<pid_t> appAncestor(pid_t pid, const ProcessSnapshot& table,
                                                   std::optional<QSet<pid_t>>& windowOwners);
    [[nodiscard]] bool isWindowOwner(pid_t pid, std::optional<QSet<pid_t>>& windowOwners) const;
    [[nodiscard]] QSet<pid_t> windowOwnerPids() const;
    [[nodiscard]] std::optional<OwnerApplication> describeOwner(pid_t pid);
    [[nodiscard]] std::optional<pid_t> ownerInTable(const QString& tty, const ProcessSnapshot& table);
    [[nodiscard]] bool isRunning(pid_t pid) const;

    ProcessTable& m_processes;
    Workspace& m_workspace;
    Clock& m_clock;
    TimedCache<std::optional<pid_t>> m_ttyOwnerCache;
};
