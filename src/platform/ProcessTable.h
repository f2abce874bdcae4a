#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <sys/types.h>

/// One process as the kernel describes it in /proc.
struct ProcessInfo {
    pid_t pid = 0;
    pid_t ppid = 0;
    uid_t uid = 0;
    /// The kernel's command name (at most 15 bytes): what `pgrep -x` and `ps -o comm` match.
    QString name;
    /// Full path of the executable; absent where the kernel hides it (other users' processes,
    /// kernel threads, zombies).
    std::optional<QString> executablePath;
    /// Argument vector; empty for kernel threads and zombies.
    QStringList arguments;
    /// Controlling terminal as a device path ("/dev/pts/3", "/dev/tty2"); absent when there is none.
    std::optional<QString> tty;
    pid_t processGroup = 0;
    pid_t session = 0;
    /// Foreground process group of the controlling terminal; absent without a terminal.
    std::optional<pid_t> terminalForegroundGroup;
    QDateTime startTime;
    /// Exited and not yet reaped by its parent: it runs no more.
    bool isZombie = false;

    /// Last path component of `executablePath`, else `name`.
    [[nodiscard]] QString executableName() const;
    /// The arguments joined by spaces, else the name in brackets (as `ps -o args` shows it).
    [[nodiscard]] QString commandLine() const;
    /// Whether the process is in its terminal's foreground process group.
    [[nodiscard]] bool isInForeground() const;

    bool operator==(const ProcessInfo&) const = default;
};

/// Every process at one moment, sorted by pid.
struct ProcessSnapshot {
    QList<ProcessInfo> processes;
    /// When the listing was read (wall clock).
    QDateTime capturedAt;

    [[nodiscard]] const ProcessInfo* find(pid_t pid) const;
    [[nodiscard]] QList<ProcessInfo> children(pid_t ppid) const;
    /// Processes whose command name equals `name` exactly, in pid order (what `pgrep -x name` prints).
    [[nodiscard]] QList<ProcessInfo> named(const QString& name) const;
    /// Processes whose controlling terminal is `tty` ("/dev/pts/3"; "pts/3" is accepted too).
    [[nodiscard]] QList<ProcessInfo> onTerminal(const QString& tty) const;
    /// The parent of `pid`, its parent, ... at most `limit` of them; stops at pid 0, an unknown
    /// pid or a loop.
    [[nodiscard]] QList<pid_t> ancestors(pid_t pid, int limit = 64) const;

    /// Builds the pid index; called once the list is complete.
    void buildIndex();

private:
    QHash<pid_t, qsizetype> m_index;
};

/// Every process's pid and command name at one moment, sorted by pid: what the stat files alone
/// tell, far cheaper to read than a full listing when only the names count.
struct ProcessNames {
    QList<std::pair<pid_t, QString>> processes;

    /// Processes whose command name equals `name` exactly, in pid order.
    [[nodiscard]] QList<pid_t> named(const QString& name) const;
    /// Processes whose command name starts with `prefix`, in pid order.
    [[nodiscard]] QList<pid_t> namedLike(const QString& prefix) const;
};

/// The one source of process facts: reads /proc (or a fake tree laid out like it).
/// Listings are cached; each caller says how old a listing it accepts. Thread-safe.
class ProcessTable {
public:
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

    /// Cache lifetime used when a caller has no reason to choose another.
    static constexpr std::chrono::milliseconds defaultMaxAge{3000};

    /// `clock` ages the cached listings.
    explicit ProcessTable(QString procRoot = QStringLiteral("/proc"),
                          SteadyClock clock = &std::chrono::steady_clock::now);

    /// The process-wide table over the real /proc (or what a test installed with setSystem).
    [[nodiscard]] static std::shared_ptr<ProcessTable> system();
    /// Replaces the process-wide table (tests point it at a fake tree); nullptr goes back to /proc.
    static void setSystem(std::shared_ptr<ProcessTable> table);

    [[nodiscard]] const QString& root() const { return m_root; }

    /// A listing at most `maxAge` old; a new one is read when the cached one is older
    /// (a `maxAge` of zero always reads anew). Never fails: an unreadable root gives an empty listing.
    [[nodiscard]] std::shared_ptr<const ProcessSnapshot> snapshot(std::chrono::milliseconds maxAge = defaultMaxAge);
    /// The cached listing when it is at most `maxAge` old; never reads /proc (for the main thread).
    [[nodiscard]] std::shared_ptr<const ProcessSnapshot> cachedSnapshot(std::chrono::milliseconds maxAge) const;

    /// One process, read now (uncached); absent when it does not exist.
    [[nodiscard]] std::optional<ProcessInfo> process(pid_t pid) const;
    /// Current working directory; absent when hidden or gone.
    [[nodiscard]] std::optional<QString> workingDirectory(pid_t pid) const;
    /// Environment variables as the process started with them; absent when hidden or gone.
    [[nodiscard]] std::optional<QMap<QString, QString>> environment(pid_t pid) const;
    /// Paths of the files and devices the process holds open (sockets, pipes and other
    /// non-path descriptors left out), without repeats. Empty when hidden or gone.
    [[nodiscard]] QStringList openFiles(pid_t pid) const;
    /// The processes that hold `path` open (compared after resolving symbolic links), in pid order.
    [[nodiscard]] QList<pid_t> processesWithFileOpen(const QString& path) const;
    /// The same among `candidates` only: each other process's descriptors are left unread.
    [[nodiscard]] QList<pid_t> processesWithFileOpen(const QString& path, const QList<pid_t>& candidates) const;
    /// The command names at most `maxAge` old, cached like the listing so that the probes of one
    /// pass share one read: a listing that young answers, else the processes are listed anew.
    /// A process's name is read when it appears, again at the first read a second or more later
    /// (past its fork's exec), and after that only once a minute, when every name is read again
    /// (and whenever terminalProcesses reads the process because it has a terminal).
    [[nodiscard]] std::shared_ptr<const ProcessNames> names(std::chrono::milliseconds maxAge = defaultMaxAge);
    /// The processes that have a controlling terminal, with every field, at most `maxAge` old:
    /// what the terminal lookups need, for a fraction of a full listing (most of a desktop's
    /// processes have no terminal). A listing that young answers too. Read like the names: a
    /// process known to have no terminal is not looked at again until the next full read of the
    /// names, a minute on (one that gains a terminal long after it started is seen by then);
    /// every process with one is read anew.
    [[nodiscard]] std::shared_ptr<const ProcessSnapshot> terminalProcesses(std::chrono::milliseconds maxAge = defaultMaxAge);

private:
    struct StatMemo;
    struct StatPass;

    [[nodiscard]] std::shared_ptr<const ProcessSnapshot> readSnapshot() const;
    /// Lists the pids and reads the stat files the memo cannot answer for; with `withTerminals`,
    /// also reads in full every process that has a terminal.
    [[nodiscard]] StatPass readStats(const StatMemo* previous, std::chrono::steady_clock::time_point now,
                                     bool withTerminals) const;
    /// Runs a pass from the latest memo and keeps what it read; the later of two passes is kept.
    StatPass passAndKeep(bool withTerminals);

    const QString m_root;
    const SteadyClock m_clock;
    mutable std::mutex m_mutex;
    std::shared_ptr<const ProcessSnapshot> m_cached;
    std::chrono::steady_clock::time_point m_cachedAt{};
    std::shared_ptr<const ProcessNames> m_cachedNames;
    std::chrono::steady_clock::time_point m_cachedNamesAt{};
    std::shared_ptr<const ProcessSnapshot> m_cachedTerminals;
    std::chrono::steady_clock::time_point m_cachedTerminalsAt{};
    std::shared_ptr<const StatMemo> m_statMemo;
};
