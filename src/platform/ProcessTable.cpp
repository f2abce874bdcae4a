/*
 * Reads a procfs tree below m_root and turns it into process listings, name lists and per-process
 * lookups. A full listing goes through readSnapshot, which parses the stat file of each pid folder
 * and adds owner, arguments and executable; names and terminalProcesses use a cheaper pass,
 * readStats, which carries over what the previous pass learned in a StatMemo. Listing, names,
 * terminals and memo are cached under m_mutex, each cached result with its own time, and a newer
 * listing also serves the two narrower caches. Files are read outside that lock and results are
 * shared as pointers to const, so a caller keeps its result when the cache is replaced. Lookups
 * for a single pid read the disk anew on each call.
 */
#include "platform/ProcessTable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A forked child carries its parent's name until it execs, moments later.
constexpr std::chrono::seconds kNameSettles{1};
// A process that execs another program, or renames itself, long after it started keeps its pid:
// every name is read again this often.
constexpr std::chrono::seconds kEveryNameReadAgain{60};

// Closes a descriptor when it goes out of scope.
struct Fd {
    // Negative means there is nothing to close, so the result of a failed open can be wrapped
    // directly and tested afterwards.
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same number twice, and by the second time it might belong to another
    // file.
    Q_DISABLE_COPY_MOVE(Fd)
};

// Closes a directory stream when it goes out of scope. closedir also closes the descriptor that
// fdopendir was given, which is why callers here hand over a duplicate.
struct Dir {
    DIR* dir = nullptr;
    explicit Dir(DIR* d) : dir(d) {}
    ~Dir()
    {
        if (dir)
            ::closedir(dir);
    }
    Q_DISABLE_COPY_MOVE(Dir)
};

// Whole content of a small file relative to `dirFd`; absent when it cannot be read.
std::optional<QByteArray> readAt(int dirFd, const QByteArray& relative)
{
    // With AT_FDCWD as `dirFd` the path is taken as open() takes it, which the lookups by full
    // path use. O_CLOEXEC keeps the descriptor out of programs started meanwhile from another
    // thread.
    Fd file(::openat(dirFd, relative.constData(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0)
        return std::nullopt;
    // procfs files report a size of 0, so the length is known only by reading to the end.
    QByteArray content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before it got data: the same read is simply tried
            // again.
            if (errno == EINTR)
                continue;
            // What was read so far is dropped, so a caller gets the text up to its end or nothing.
            // This also happens when the process ends between open and read.
            return std::nullopt;
        }
        if (n == 0)
            break;
        content.append(buffer, n);
        // procfs fills a read as far as it can: a short one is the end, and saves a syscall.
        if (size_t(n) < sizeof buffer)
            break;
    }
    return content;
}

// The target of a symbolic link relative to `dirFd`, as raw bytes; absent when the link cannot be
// read or is empty.
std::optional<QByteArray> readLinkAt(int dirFd, const QByteArray& relative)
{
    // The room beyond PATH_MAX is for the " (deleted)" that the kernel may append to a path.
    char buffer[PATH_MAX + 32];
    const ssize_t n = ::readlinkat(dirFd, relative.constData(), buffer, sizeof buffer);
    if (n <= 0)
        return std::nullopt;
    // readlinkat writes no terminating NUL, so the length has to come from its result.
    return QByteArray(buffer, n);
}

// The kernel marks links to unlinked files this way; such a path names nothing any more.
bool isDeletedTarget(const QByteArray& target)
{
    return target.endsWith(" (deleted)");
}

// Decimal digits only: this picks the process folders out of the root, and the descriptors out of
// an fd folder, leaving out ".", ".." and names such as "self".
bool isPidName(const char* name)
{
    if (!*name)
        return false;
    for (const char* p = name; *p; ++p)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

// Calls `visit(pid, inode)` for each process folder of the root. The kernel numbers a process's
// folder anew when another process takes its pid, so the pair names one process.
template <typename Visit>
void forEachPid(int rootFd, Visit visit)
{
    // The stream owns and closes its descriptor, so it gets a duplicate and `rootFd` stays usable
    // for the reads that `visit` makes. Both share one read position: a listing starts at the
    // beginning only because callers open the root afresh for each walk.
    Dir dir(::fdopendir(::dup(rootFd)));
    if (!dir.dir)
        return;
    while (const dirent* entry = ::readdir(dir.dir)) {
        if (isPidName(entry->d_name))
            visit(pid_t(std::atoi(entry->d_name)), entry->d_ino);
    }
}

// Device numbers of the kernel's tty_nr field.
std::optional<QString> terminalPath(qint64 ttyNr)
{
    // 0 is the kernel's value for a process without a controlling terminal.
    if (ttyNr == 0)
        return std::nullopt;
    // The major number is in bits 8 to 19; the minor number is split, its low byte in bits 0 to 7
    // and the rest from bit 20 up. For 0x10882c the major is 0x88 = 136 and the minor 0x2c | 0x100
    // = 300, which gives /dev/pts/300.
    const auto major = (ttyNr >> 8) & 0xfff;
    const auto minor = (ttyNr & 0xff) | ((ttyNr >> 12) & 0xfff00);
    // Majors 136 to 143 are pseudo-terminals, 256 to each major when counted this way: major 137
    // with minor 4 is /dev/pts/260.
    if (major >= 136 && major <= 143)
        return QStringLiteral("/dev/pts/%1").arg((major - 136) * 256 + minor);
    // Major 4 is shared: minors 0 to 63 are virtual consoles and serial ports start at 64, so
    // minor 65 is /dev/ttyS1.
    if (major == 4 && minor < 64)
        return QStringLiteral("/dev/tty%1").arg(minor);
    if (major == 4)
        return QStringLiteral("/dev/ttyS%1").arg(minor - 64);
    if (major == 5 && minor == 1)
        return QStringLiteral("/dev/console");
    return std::nullopt;
}

// Seconds since the epoch at which the machine booted, from the "btime" line of the root's stat
// file. 0 stands for unknown, which startTimeAt turns into an invalid date.
qint64 bootTimeSeconds(int rootFd)
{
    const auto stat = readAt(rootFd, "stat");
    if (!stat)
        return 0;
    for (const QByteArray& line : stat->split('\n'))
        if (line.startsWith("btime "))
            return line.mid(6).trimmed().toLongLong();
    return 0;
}

// Each NUL ends a part, so "a\0\0b\0" gives "a", "" and "b": empty arguments are kept and the last
// NUL adds no extra part. Text after the last NUL counts as a part too.
QStringList splitNulSeparated(const QByteArray& bytes)
{
    QStringList parts;
    qsizetype start = 0;
    while (start < bytes.size()) {
        qsizetype end = bytes.indexOf('\0', start);
        if (end < 0)
            end = bytes.size();
        parts.append(QString::fromUtf8(bytes.constData() + start, end - start));
        start = end + 1;
    }
    return parts;
}

// The command name of a /proc/<pid>/stat text: it may hold spaces and parentheses, so it ends
// at the last ')'.
std::optional<QString> commandName(const QByteArray& stat)
{
    // For "12 (a) b) S 1" the first '(' is at 3 and the last ')' at 8, which gives the name "a)
    // b".
    const qsizetype open = stat.indexOf('(');
    const qsizetype close = stat.lastIndexOf(')');
    if (open < 0 || close < open)
        return std::nullopt;
    return QString::fromUtf8(stat.constData() + open + 1, close - open - 1);
}

// The tty_nr field of a stat text, found without splitting it: most passes need no other field.
qint64 terminalNumber(const QByteArray& stat)
{
    // state ppid pgrp session tty_nr
    qsizetype at = stat.lastIndexOf(')') + 1;
    // `at` starts at the blank after ')'. Each of the five steps moves it behind the next blank,
    // so it lands on state, ppid, pgrp, session and then tty_nr. A missing blank makes indexOf
    // give -1 and `at` 0, which ends the loop; a text without ')' starts at 0 and skips it. Both
    // count as no terminal.
    for (int field = 0; field < 5 && at > 0; ++field)
        at = stat.indexOf(' ', at) + 1;
    if (at <= 0)
        return 0;
    const qsizetype end = stat.indexOf(' ', at);
    return QByteArrayView(stat).sliced(at, (end < 0 ? stat.size() : end) - at).toLongLong();
}

// Parses /proc/<pid>/stat: the fields that follow the command name. Gives the start time in
// clock ticks after boot, absent when the text is not a stat file's.
std::optional<qint64> parseStat(const QByteArray& stat, ProcessInfo& info)
{
    std::optional<QString> name = commandName(stat);
    if (!name)
        return std::nullopt;
    info.name = std::move(*name);
    // The +2 skips the ')' and the blank after it, so that fields[0] is the state. Splitting from
    // the start of the text would shift the fields whenever a name holds blanks.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime
    // cutime cstime priority nice num_threads itrealvalue starttime
    if (fields.size() < 20)
        return std::nullopt;
    // A zombie has ended but its parent has not collected it yet, so it still has a folder and a
    // stat file.
    info.isZombie = fields[0] == "Z";
    info.ppid = pid_t(fields[1].toInt());
    info.processGroup = pid_t(fields[2].toInt());
    info.session = pid_t(fields[3].toInt());
    info.tty = terminalPath(fields[4].toLongLong());
    // The kernel gives -1 where no foreground group is known; the field then stays absent, and
    // isInForeground answers false.
    const int tpgid = fields[5].toInt();
    if (info.tty && tpgid > 0)
        info.terminalForegroundGroup = pid_t(tpgid);
    return fields[19].toLongLong();
}

long ticksPerSecond()
{
    static const long ticks = ::sysconf(_SC_CLK_TCK);
    return ticks;
}

// An invalid date when the boot time or the tick rate is unknown. Multiplying before dividing
// keeps the fraction of a second: 12345 ticks at 100 per second are 123450 ms after boot.
QDateTime startTimeAt(qint64 bootTime, qint64 startTicks)
{
    if (bootTime <= 0 || ticksPerSecond() <= 0)
        return {};
    return QDateTime::fromMSecsSinceEpoch(bootTime * 1000 + startTicks * 1000 / ticksPerSecond());
}

// The fields that the stat file does not hold: owner, arguments and executable.
void completeProcessAt(int rootFd, ProcessInfo& info)
{
    // Each of the three reads may fail by itself, for example when the process belongs to another
    // user or has just ended; its field is then left as it was and the others are still filled.
    const QByteArray dir = QByteArray::number(info.pid);
    struct stat st {};
    if (::fstatat(rootFd, dir.constData(), &st, 0) == 0)
        info.uid = st.st_uid;
    if (const auto cmdline = readAt(rootFd, dir + "/cmdline"))
        info.arguments = splitNulSeparated(*cmdline);
    if (const auto exe = readLinkAt(rootFd, dir + "/exe")) {
        QByteArray path = *exe;
        // A program whose file was replaced while it runs still has a useful path and name, so
        // only the marker is cut off. For working directories and open files such a target is left
        // out instead.
        if (isDeletedTarget(path))
            path.chop(int(sizeof(" (deleted)") - 1));
        info.executablePath = QFile::decodeName(path);
    }
}

// The stat file decides whether there is a process at all: without a readable, complete one the
// answer is absent, while missing details from completeProcessAt are tolerated.
std::optional<ProcessInfo> readProcessAt(int rootFd, pid_t pid, qint64 bootTime)
{
    const auto stat = readAt(rootFd, QByteArray::number(pid) + "/stat");
    ProcessInfo info;
    info.pid = pid;
    const auto startTicks = stat ? parseStat(*stat, info) : std::nullopt;
    if (!startTicks)
        return std::nullopt;
    info.startTime = startTimeAt(bootTime, *startTicks);
    completeProcessAt(rootFd, info);
    return info;
}

// The name list of a full listing, in the listing's pid order, so that names() need not read the
// disk again.
std::shared_ptr<const ProcessNames> namesOf(const ProcessSnapshot& snapshot)
{
    auto names = std::make_shared<ProcessNames>();
    names->processes.reserve(snapshot.processes.size());
    for (const ProcessInfo& process : snapshot.processes)
        names->processes.append({process.pid, process.name});
    return names;
}

// The part of a full listing that has a controlling terminal. It keeps the listing's capture time,
// and needs an index of its own since positions shift when processes are left out.
std::shared_ptr<const ProcessSnapshot> terminalsOf(const ProcessSnapshot& snapshot)
{
    auto terminals = std::make_shared<ProcessSnapshot>();
    terminals->capturedAt = snapshot.capturedAt;
    for (const ProcessInfo& process : snapshot.processes)
        if (process.tty)
            terminals->processes.append(process);
    terminals->buildIndex();
    return terminals;
}

// A `maxAge` of 0 or less accepts no cached result and so forces a new read; an age of exactly
// `maxAge` still counts as young.
bool isYoung(std::chrono::steady_clock::time_point at, std::chrono::steady_clock::time_point now,
             std::chrono::milliseconds maxAge)
{
    return maxAge.count() > 0 && now - at <= maxAge;
}

// A path as processesWithFileOpen compares it with each open file.
struct OpenPath {
    // Both forms are worked out once here, as the comparison runs for each candidate process. The
    // kernel reports open files with symlinks resolved, so a path through a symlink matches by its
    // canonical form. That form is empty when the file does not exist, and is then not compared.
    explicit OpenPath(const QString& path)
        : cleaned(QDir::cleanPath(path)), canonical(QFileInfo(path).canonicalFilePath())
    {
    }
    [[nodiscard]] bool isAmong(const QStringList& openFiles) const
    {
        return std::any_of(openFiles.begin(), openFiles.end(), [this](const QString& open) {
            return open == cleaned || (!canonical.isEmpty() && open == canonical);
        });
    }
    QString cleaned;
    QString canonical;
};

// Guards only the g_system pointer; each table guards its own caches with m_mutex.
std::mutex g_systemMutex;
std::shared_ptr<ProcessTable> g_system;

}  // namespace

// ---- ProcessInfo -------------------------------------------------------------------------

QString ProcessInfo::executableName() const
{
    // Prefers the file name of the executable, since the kernel cuts command names to 15
    // characters and a process can change its own. The name is the fallback where the exe link
    // could not be read.
    if (executablePath && !executablePath->isEmpty())
        return executablePath->section(QLatin1Char('/'), -1);
    return name;
}

QString ProcessInfo::commandLine() const
{
    // No arguments is what kernel threads and zombies show; the name in brackets, as ps prints it,
    // sets them apart.
    if (arguments.isEmpty())
        return QLatin1Char('[') + name + QLatin1Char(']');
    return arguments.join(QLatin1Char(' '));
}

bool ProcessInfo::isInForeground() const
{
    return terminalForegroundGroup && *terminalForegroundGroup == processGroup;
}

// ---- ProcessSnapshot ---------------------------------------------------------------------

void ProcessSnapshot::buildIndex()
{
    // The index holds positions in `processes`, so it must be built again after that list is
    // sorted, extended or cut; find() and ancestors() rely on it.
    m_index.clear();
    m_index.reserve(processes.size());
    for (qsizetype i = 0; i < processes.size(); ++i)
        m_index.insert(processes[i].pid, i);
}

const ProcessInfo* ProcessSnapshot::find(pid_t pid) const
{
    // The pointer leads into this snapshot's own list: it is valid only while the snapshot lives
    // and its list is unchanged.
    const auto it = m_index.constFind(pid);
    return it == m_index.cend() ? nullptr : &processes[*it];
}

QList<ProcessInfo> ProcessSnapshot::children(pid_t ppid) const
{
    QList<ProcessInfo> result;
    for (const ProcessInfo& p : processes)
        if (p.ppid == ppid)
            result.append(p);
    return result;
}

QList<ProcessInfo> ProcessSnapshot::named(const QString& name) const
{
    QList<ProcessInfo> result;
    for (const ProcessInfo& p : processes)
        if (p.name == name)
            result.append(p);
    return result;
}

QList<ProcessInfo> ProcessSnapshot::onTerminal(const QString& tty) const
{
    // Takes both "pts/3" and "/dev/pts/3", as the processes hold the full device path. A process
    // without a terminal compares unequal to either.
    const QString device = tty.startsWith(QLatin1String("/dev/")) ? tty : QStringLiteral("/dev/") + tty;
    QList<ProcessInfo> result;
    for (const ProcessInfo& p : processes)
        if (p.tty == device)
            result.append(p);
    return result;
}

// Parents from the nearest outwards, at most `limit` of them and without `pid` itself. With 40
// under 30, 30 under 1 and 1 under 0, ancestors(40) is 30, 1. A `pid` that is not in the snapshot
// has none.
QList<pid_t> ProcessSnapshot::ancestors(pid_t pid, int limit) const
{
    QList<pid_t> result;
    // The parents were read one after another while processes came and went, so the links could
    // form a loop; a pid met before ends the walk.
    QSet<pid_t> seen{pid};
    const ProcessInfo* current = find(pid);
    while (current && result.size() < limit) {
        const pid_t parent = current->ppid;
        if (parent <= 0 || seen.contains(parent))
            break;
        // Added before it is looked up: a parent that is not in this snapshot is still reported,
        // and the walk ends after it.
        result.append(parent);
        seen.insert(parent);
        current = find(parent);
    }
    return result;
}

// ---- ProcessNames ------------------------------------------------------------------------

QList<pid_t> ProcessNames::named(const QString& name) const
{
    QList<pid_t> found;
    for (const auto& [pid, processName] : processes)
        if (processName == name)
            found.append(pid);
    return found;
}

// Matches by the start of the name, case-sensitively; an empty prefix matches all processes.
QList<pid_t> ProcessNames::namedLike(const QString& prefix) const
{
    QList<pid_t> found;
    for (const auto& [pid, processName] : processes)
        if (processName.startsWith(prefix))
            found.append(pid);
    return found;
}

// ---- ProcessTable ------------------------------------------------------------------------

ProcessTable::ProcessTable(QString procRoot, SteadyClock clock) : m_root(std::move(procRoot)), m_clock(std::move(clock))
{
}

// Built on first use. After setSystem(nullptr) the next call builds a new table, while callers
// that still hold the old one keep it alive.
std::shared_ptr<ProcessTable> ProcessTable::system()
{
    std::lock_guard lock(g_systemMutex);
    if (!g_system)
        g_system = std::make_shared<ProcessTable>();
    return g_system;
}

void ProcessTable::setSystem(std::shared_ptr<ProcessTable> table)
{
    std::lock_guard lock(g_systemMutex);
    g_system = std::move(table);
}

std::shared_ptr<const ProcessSnapshot> ProcessTable::snapshot(std::chrono::milliseconds maxAge)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_cached && isYoung(m_cachedAt, m_clock(), maxAge))
            return m_cached;
    }
    // Read without the lock: two callers that miss at once may both read; the later one is kept.
    auto fresh = readSnapshot();
    // Only storing the result needs the lock, so a slow read of the tree holds up no caller that
    // the cache can serve.
    std::lock_guard lock(m_mutex);
    m_cached = fresh;
    m_cachedAt = m_clock();
    return fresh;
}

// Gives only what is already cached and young enough, and null otherwise; it does not read the
// disk, so its cost is small.
std::shared_ptr<const ProcessSnapshot> ProcessTable::cachedSnapshot(std::chrono::milliseconds maxAge) const
{
    std::lock_guard lock(m_mutex);
    return m_cached && isYoung(m_cachedAt, m_clock(), maxAge) ? m_cached : nullptr;
}

std::shared_ptr<const ProcessSnapshot> ProcessTable::readSnapshot() const
{
    auto snapshot = std::make_shared<ProcessSnapshot>();
    snapshot->capturedAt = QDateTime::currentDateTime();
    const QByteArray root = QFile::encodeName(m_root);
    Fd rootFd(::open(root.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // An unreadable root gives an empty snapshot, not null, so callers of snapshot() need no null
    // check.
    if (rootFd.fd < 0)
        return snapshot;
    const qint64 bootTime = bootTimeSeconds(rootFd.fd);
    forEachPid(rootFd.fd, [&](pid_t pid, ino_t) {
        // A process that ends while the listing is read is simply left out.
        if (auto info = readProcessAt(rootFd.fd, pid, bootTime))
            snapshot->processes.append(std::move(*info));
    });
    // A directory listing promises no order. Sorting has to come before buildIndex, which records
    // positions.
    std::sort(snapshot->processes.begin(), snapshot->processes.end(),
              [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
    snapshot->buildIndex();
    return snapshot;
}

std::optional<ProcessInfo> ProcessTable::process(pid_t pid) const
{
    Fd rootFd(::open(QFile::encodeName(m_root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootFd.fd < 0 || pid <= 0)
        return std::nullopt;
    // Reads the boot time again on each call and leaves the caches alone, so the answer is as
    // fresh as procfs itself.
    return readProcessAt(rootFd.fd, pid, bootTimeSeconds(rootFd.fd));
}

// Absent when the process is gone, its link may not be read, or its folder was deleted.
std::optional<QString> ProcessTable::workingDirectory(pid_t pid) const
{
    if (pid <= 0)
        return std::nullopt;
    const QByteArray link = QFile::encodeName(m_root) + '/' + QByteArray::number(pid) + "/cwd";
    const auto target = readLinkAt(AT_FDCWD, link);
    if (!target || isDeletedTarget(*target))
        return std::nullopt;
    return QFile::decodeName(*target);
}

std::optional<QMap<QString, QString>> ProcessTable::environment(pid_t pid) const
{
    if (pid <= 0)
        return std::nullopt;
    const QByteArray file = QFile::encodeName(m_root) + '/' + QByteArray::number(pid) + "/environ";
    const auto content = readAt(AT_FDCWD, file);
    if (!content)
        return std::nullopt;
    QMap<QString, QString> variables;
    for (const QString& entry : splitNulSeparated(*content)) {
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        // Entries without '=' or with nothing before it are not variables. Only the first '='
        // separates: "A=b=c" gives A the value "b=c". Of two entries with one name the later wins.
        if (eq <= 0)
            continue;
        variables.insert(entry.left(eq), entry.mid(eq + 1));
    }
    return variables;
}

// The distinct file paths the process holds open, in the order its descriptors are listed. Empty
// also when the fd folder cannot be opened, as for most processes of other users.
QStringList ProcessTable::openFiles(pid_t pid) const
{
    QStringList files;
    if (pid <= 0)
        return files;
    const QByteArray fdDir = QFile::encodeName(m_root) + '/' + QByteArray::number(pid) + "/fd";
    Fd dirFd(::open(fdDir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.fd < 0)
        return files;
    // `dirFd` stays open beside the stream, because the links are read relative to it during the
    // walk.
    Dir dir(::fdopendir(::dup(dirFd.fd)));
    if (!dir.dir)
        return files;
    while (const dirent* entry = ::readdir(dir.dir)) {
        if (!isPidName(entry->d_name))
            continue;
        const auto target = readLinkAt(dirFd.fd, entry->d_name);
        // "socket:[…]", "pipe:[…]" and "anon_inode:…" are not paths.
        if (!target || !target->startsWith('/') || isDeletedTarget(*target))
            continue;
        const QString path = QFile::decodeName(*target);
        if (!files.contains(path))
            files.append(path);
    }
    return files;
}

QList<pid_t> ProcessTable::processesWithFileOpen(const QString& path) const
{
    // The pids are gathered first and their fd folders read afterwards; a process that ended in
    // between has no open files and drops out.
    QList<pid_t> everyPid;
    Fd rootFd(::open(QFile::encodeName(m_root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootFd.fd >= 0)
        forEachPid(rootFd.fd, [&](pid_t pid, ino_t) { everyPid.append(pid); });
    return processesWithFileOpen(path, everyPid);
}

QList<pid_t> ProcessTable::processesWithFileOpen(const QString& path, const QList<pid_t>& candidates) const
{
    const OpenPath wanted(path);
    QList<pid_t> holders;
    for (const pid_t pid : candidates)
        if (wanted.isAmong(openFiles(pid)))
            holders.append(pid);
    // std::unique removes only neighbours that are equal, so the sort must come first. A candidate
    // given twice is then reported once.
    std::sort(holders.begin(), holders.end());
    holders.erase(std::unique(holders.begin(), holders.end()), holders.end());
    return holders;
}

// What the last pass found of each process from its stat file.
struct ProcessTable::StatMemo {
    // One process as of the last pass; `inode` tells it from a later process with the same pid.
    struct Known {
        ino_t inode = 0;
        QString name;
        std::chrono::steady_clock::time_point firstRead;
        /// Read again at least kNameSettles after it first was: past its fork's exec.
        bool settled = false;
        bool hasTerminal = false;
    };
    QHash<pid_t, Known> byPid;
    // When the last full read took place, carried along by the passes between, so that
    // kEveryNameReadAgain counts from that read and not from the last pass.
    std::chrono::steady_clock::time_point everyNameReadAt;
};

// What one readStats pass gives back: the results for callers and the memo to start the next pass
// from.
struct ProcessTable::StatPass {
    std::shared_ptr<const ProcessNames> names;
    std::shared_ptr<const StatMemo> memo;
    /// Only from a pass that read the terminals.
    std::shared_ptr<const ProcessSnapshot> terminals;
};

std::shared_ptr<const ProcessNames> ProcessTable::names(std::chrono::milliseconds maxAge)
{
    {
        std::lock_guard lock(m_mutex);
        const auto now = m_clock();
        // A listing read after the names holds newer ones.
        if (m_cached && isYoung(m_cachedAt, now, maxAge) && (!m_cachedNames || m_cachedAt > m_cachedNamesAt)) {
            // The copied time equals the listing's, so the next call finds nothing newer and does
            // not convert the same listing again. The memo is untouched: the next pass still
            // compares with the last pass.
            m_cachedNames = namesOf(*m_cached);
            m_cachedNamesAt = m_cachedAt;
        }
        if (m_cachedNames && isYoung(m_cachedNamesAt, now, maxAge))
            return m_cachedNames;
    }
    return passAndKeep(false).names;
}

// Works as names() does, for processes with a terminal: from a newer cached listing if that is
// young enough, else from its own cache, else by a new pass, which refreshes the names as well.
std::shared_ptr<const ProcessSnapshot> ProcessTable::terminalProcesses(std::chrono::milliseconds maxAge)
{
    {
        std::lock_guard lock(m_mutex);
        const auto now = m_clock();
        if (m_cached && isYoung(m_cachedAt, now, maxAge)
            && (!m_cachedTerminals || m_cachedAt > m_cachedTerminalsAt)) {
            m_cachedTerminals = terminalsOf(*m_cached);
            m_cachedTerminalsAt = m_cachedAt;
        }
        if (m_cachedTerminals && isYoung(m_cachedTerminalsAt, now, maxAge))
            return m_cachedTerminals;
    }
    return passAndKeep(true).terminals;
}

ProcessTable::StatPass ProcessTable::passAndKeep(bool withTerminals)
{
    std::shared_ptr<const StatMemo> memo;
    {
        std::lock_guard lock(m_mutex);
        // Sharing ownership keeps this memo alive for the whole read, even if another thread
        // stores a newer one meanwhile.
        memo = m_statMemo;
    }
    // Read without the lock, like the listing; the later read is kept.
    const auto readAt = m_clock();
    StatPass pass = readStats(memo.get(), readAt, withTerminals);
    std::lock_guard lock(m_mutex);
    m_cachedNames = pass.names;
    // The time was taken before the read began, so the results are not taken for younger than the
    // data in them.
    m_cachedNamesAt = readAt;
    m_statMemo = pass.memo;
    // A pass for names alone has no terminals and must not replace the cached ones.
    if (pass.terminals) {
        m_cachedTerminals = pass.terminals;
        m_cachedTerminalsAt = readAt;
    }
    return pass;
}

// Only the pids are listed each time; the stat file of a process is read while it is new, at
// every full read and, for the terminals, while it has one, so an idle poll reads none of the
// hundreds of unchanged processes.
ProcessTable::StatPass ProcessTable::readStats(const StatMemo* previous, std::chrono::steady_clock::time_point now,
                                               bool withTerminals) const
{
    auto names = std::make_shared<ProcessNames>();
    // Filled from nothing in each pass, with only the processes met in it, so those that ended
    // drop out without any clean-up.
    auto memo = std::make_shared<StatMemo>();
    auto terminals = withTerminals ? std::make_shared<ProcessSnapshot>() : nullptr;
    const auto done = [&] {
        if (terminals) {
            std::sort(terminals->processes.begin(), terminals->processes.end(),
                      [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
            terminals->buildIndex();
        }
        std::sort(names->processes.begin(), names->processes.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        return StatPass{names, memo, terminals};
    };
    Fd rootFd(::open(QFile::encodeName(m_root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Names and memo are empty here, so the next pass knows no process and reads all their stat
    // files.
    if (rootFd.fd < 0)
        return done();
    if (terminals)
        terminals->capturedAt = QDateTime::currentDateTime();
    // The first pass is a full one too. After a full read at 0 s, a pass at 30 s reads only what
    // is new, unsettled or asked for its terminal, and one at 60 s reads all again.
    const bool everyName = !previous || now - previous->everyNameReadAt >= kEveryNameReadAgain;
    memo->everyNameReadAt = everyName ? now : previous->everyNameReadAt;
    const auto knownAs = [previous](pid_t pid, ino_t inode) -> const StatMemo::Known* {
        if (!previous)
            return nullptr;
        const auto known = previous->byPid.constFind(pid);
        // The same pid with another inode is a different process: it counts as new, and nothing is
        // taken over from its predecessor.
        return known != previous->byPid.cend() && known->inode == inode ? &*known : nullptr;
    };
    std::optional<qint64> bootTime;
    forEachPid(rootFd.fd, [&](pid_t pid, ino_t inode) {
        const StatMemo::Known* known = knownAs(pid, inode);
        // Carried over without touching its stat file. A settled process last seen without a
        // terminal is therefore checked for a new one only at the next full read.
        if (known && known->settled && !everyName && !(terminals && known->hasTerminal)) {
            memo->byPid.insert(pid, *known);
            names->processes.append({pid, known->name});
            return;
        }
        const auto stat = readAt(rootFd.fd, QByteArray::number(pid) + "/stat");
        auto name = stat ? commandName(*stat) : std::nullopt;
        if (!name)
            return;
        const bool hasTerminal = terminalPath(terminalNumber(*stat)).has_value();
        const auto firstRead = known ? known->firstRead : now;
        // First seen at 0 s, a process is read again at 0.4 s and stays unsettled; read at 1.2 s
        // it becomes settled, and later passes can carry it over. firstRead must be kept from the
        // memo, or the wait would start anew each time. The name is copied here, before the next
        // line moves it away.
        memo->byPid.insert(pid, {inode, *name, firstRead, now - firstRead >= kNameSettles, hasTerminal});
        names->processes.append({pid, std::move(*name)});
        if (!terminals || !hasTerminal)
            return;
        ProcessInfo info;
        info.pid = pid;
        const auto startTicks = parseStat(*stat, info);
        if (!startTicks)
            return;
        // Read at most once in a pass, and only when a process with a terminal has to be filled
        // in.
        if (!bootTime)
            bootTime = bootTimeSeconds(rootFd.fd);
        info.startTime = startTimeAt(*bootTime, *startTicks);
        completeProcessAt(rootFd.fd, info);
        terminals->processes.append(std::move(info));
    });
    return done();
}
