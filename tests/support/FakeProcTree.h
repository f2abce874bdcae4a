#pragma once

#include "platform/ProcessTable.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <sys/types.h>

/// One process to lay out in a fake /proc tree. Setters chain:
/// `FakeProcess(42, "claude").parent(7).tty(3).args({"claude", "--resume"})`.
struct FakeProcess {
    FakeProcess(pid_t pid, QString name) : pid(pid), name(std::move(name)) {}

    FakeProcess& parent(pid_t p) { ppid = p; return *this; }
    FakeProcess& args(QStringList a) { arguments = std::move(a); return *this; }
    FakeProcess& exe(QString path) { executable.emplace(std::move(path)); return *this; }
    /// Controlling terminal /dev/pts/<n>.
    FakeProcess& tty(int n) { ptsNumber = n; return *this; }
    FakeProcess& group(pid_t g) { processGroup = g; return *this; }
    FakeProcess& foreground(pid_t g) { foregroundGroup = g; return *this; }
    FakeProcess& cwd(QString path) { workingDirectory.emplace(std::move(path)); return *this; }
    FakeProcess& env(QString key, QString value) { environment.insert(std::move(key), std::move(value)); return *this; }
    /// A descriptor pointing at `target` (a path, or "socket:[12]" and the like).
    FakeProcess& open(QString target) { openFiles.append(std::move(target)); return *this; }
    /// Start time in clock ticks after boot.
    FakeProcess& started(qint64 ticks) { startTicks = ticks; return *this; }

    pid_t pid;
    QString name;
    pid_t ppid = 1;
    QStringList arguments;
    std::optional<QString> executable;
    std::optional<int> ptsNumber;
    std::optional<pid_t> processGroup;   ///< defaults to the pid
    std::optional<pid_t> foregroundGroup;///< defaults to the process group when a tty is set
    std::optional<QString> workingDirectory;
    QMap<QString, QString> environment;
    QStringList openFiles;
    qint64 startTicks = 0;
};

/// A directory laid out like /proc (per-process stat, cmdline, environ, exe, cwd, fd/ and the
/// top-level stat with the boot time), so that code reading process facts can be tested with
/// any process tree.
class FakeProcTree {
public:
    /// Boot time written to the top-level stat (seconds since the epoch).
    static constexpr qint64 bootTime = 1700000000;

    FakeProcTree();

    [[nodiscard]] QString root() const { return m_dir.path(); }
    void add(const FakeProcess& process);
    void remove(pid_t pid);
    /// A new table reading this tree, its listings aged by `clock`.
    [[nodiscard]] std::shared_ptr<ProcessTable> table(
        ProcessTable::SteadyClock clock = &std::chrono::steady_clock::now) const;

private:
    QTemporaryDir m_dir;
};

/// Installs a table over `tree` as ProcessTable::system() for the life of the object.
class ScopedSystemProcessTable {
public:
    explicit ScopedSystemProcessTable(const FakeProcTree& tree,
                                      ProcessTable::SteadyClock clock = &std::chrono::steady_clock::now);
    ~ScopedSystemProcessTable();
    Q_DISABLE_COPY_MOVE(ScopedSystemProcessTable)

    [[nodiscard]] const std::shared_ptr<ProcessTable>& table() const { return m_table; }

private:
    std::shared_ptr<ProcessTable> m_table;
};
