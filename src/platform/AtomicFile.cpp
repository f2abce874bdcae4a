#include "platform/AtomicFile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace AtomicFile {
namespace {

QString resolvedTarget(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isSymLink())
        return path;
    const QString canonical = info.canonicalFilePath();
    // A dangling link: write where it points, so the link starts working.
    return canonical.isEmpty() ? info.symLinkTarget() : canonical;
}

void unlinkKeepingErrno(const QByteArray& path)
{
    const int saved = errno;
    ::unlink(path.constData());
    errno = saved;
}

// One version of a file and what it held.
struct FileState {
    Version version;
    QByteArray content;

    bool operator==(const FileState&) const = default;
};

Version versionOf(const struct stat& st)
{
    return {.device = st.st_dev,
            .inode = st.st_ino,
            .size = st.st_size,
            .modifiedNs = qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::optional<Version> versionAt(const QByteArray& path)
{
    struct stat st {};
    if (::stat(path.constData(), &st) != 0)
        return std::nullopt;
    return versionOf(st);
}

void closeKeepingErrno(int fd)
{
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

// The whole file with its version from before the read, so that a save made while it was read
// shows as a change; or nothing with errno saying why.
std::optional<FileState> readState(const QByteArray& path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        closeKeepingErrno(fd);
        return std::nullopt;
    }
    FileState state{.version = versionOf(st), .content = {}};
    char buffer[16 * 1024];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        state.content.append(buffer, n);
    }
    closeKeepingErrno(fd);
    return n == 0 ? std::optional(state) : std::nullopt;
}

bool swapNames(const QByteArray& a, const QByteArray& b)
{
    return ::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_EXCHANGE) == 0;
}

// A temporary file beside `target` holding `content` with its final mode; empty (errno set)
// on failure.
QByteArray preparedTemporary(const QByteArray& target, std::optional<mode_t> mode, const QByteArray& content)
{
    struct stat st {};
    const bool exists = ::stat(target.constData(), &st) == 0;
    // The rename would replace a file the user made read-only, or another user's file, as if
    // it were writable: such a file is left as it is.
    if (exists && (st.st_uid != ::getuid() || (st.st_mode & S_IWUSR) == 0)) {
        errno = EACCES;
        return {};
    }
    if (!mode)
        mode = exists ? (st.st_mode & 07777) : mode_t(0644);

    QByteArray temp = target + ".vbtmp-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600
    if (fd < 0)
        return {};
    const bool ok = writeAll(fd, content) && ::fchmod(fd, *mode) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        unlinkKeepingErrno(temp);
        return {};
    }
    return temp;
}

// A file that appeared since the snapshot is someone's edit, never replaced.
Replacement createUnlessPresent(const QByteArray& temp, const QByteArray& target)
{
    int result = ::renameat2(AT_FDCWD, temp.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE);
    if (result != 0 && errno == EINVAL)  // a file system without it
        result = ::link(temp.constData(), target.constData());
    if (result == 0)
        return Replacement::Replaced;
    return errno == EEXIST ? Replacement::Changed : Replacement::Failed;
}

constexpr int kPutBackRounds = 8;

// A file that was put in place: its version, and its content where it was read.
struct Placed {
    Version version;
    std::optional<QByteArray> content;

    [[nodiscard]] bool isUntouchedIn(const FileState& state) const
    {
        return state.version == version && (!content || state.content == *content);
    }
};

// A save landed between the check and the swap, so the file shows an edit made without it. The
// save goes back, but only over the file the swap put in while that is untouched: a save made
// over that one meanwhile is newer still, and goes back in turn. `placed` is at `target`, `out`
// at `temp`.
bool putBack(const QByteArray& temp, const QByteArray& target, Placed placed, Placed out)
{
    for (int round = 0; round < kPutBackRounds; ++round) {
        if (!swapNames(temp, target))
            return false;
        const auto taken = readState(temp);
        if (!taken)
            return false;
        if (placed.isUntouchedIn(*taken))
            return true;
        placed = std::exchange(out, Placed{taken->version, taken->content});
    }
    return false;
}

// Only a stat lies between the check and the swap, and between the swap and putting a save that
// slipped in back, which keeps the time the file shows an edit made without that save short.
Replacement replaceIfHolding(const QByteArray& temp, const QByteArray& target, const FileState& expected,
                             const QByteArray& content)
{
    const auto ours = versionAt(temp);
    if (!ours)
        return Replacement::Failed;
    if (versionAt(target) != expected.version)
        return Replacement::Changed;
    if (!swapNames(temp, target)) {
        if (errno != EINVAL)
            return Replacement::Failed;
        // A file system that cannot swap two names: the check above is all there is.
        return ::rename(temp.constData(), target.constData()) == 0 ? Replacement::Replaced : Replacement::Failed;
    }
    const auto out = versionAt(temp);
    if (out == expected.version) {
        if (const auto state = readState(temp); state && *state == expected)
            return Replacement::Replaced;
    }
    return putBack(temp, target, {*ours, content}, {out.value_or(Version{}), std::nullopt}) ? Replacement::Changed
                                                                                          : Replacement::Failed;
}

}  // namespace

bool writeAll(int fd, const QByteArray& content)
{
    qsizetype written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + written, size_t(content.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += n;
    }
    return true;
}

bool write(const QString& path, const QByteArray& content, std::optional<mode_t> mode)
{
    const QByteArray target = QFile::encodeName(resolvedTarget(path));
    const QByteArray temp = preparedTemporary(target, mode, content);
    if (temp.isEmpty())
        return false;
    if (::rename(temp.constData(), target.constData()) != 0) {
        unlinkKeepingErrno(temp);
        return false;
    }
    return true;
}

std::optional<Snapshot> snapshot(const QString& path)
{
    if (auto state = readState(QFile::encodeName(resolvedTarget(path))))
        return Snapshot{.exists = true, .content = std::move(state->content), .version = state->version};
    if (errno == ENOENT)
        return Snapshot{};
    return std::nullopt;
}

Replacement replaceIfUnchanged(const QString& path, const Snapshot& expected, const QByteArray& content)
{
    const QByteArray target = QFile::encodeName(resolvedTarget(path));
    const QByteArray temp = preparedTemporary(target, std::nullopt, content);
    if (temp.isEmpty())
        return Replacement::Failed;
    const Replacement result = expected.exists
                                   ? replaceIfHolding(temp, target, {expected.version, expected.content}, content)
                                   : createUnlessPresent(temp, target);
    // The unused temporary file, or the file that the swap replaced.
    unlinkKeepingErrno(temp);
    return result;
}

int removeLeftovers(const QString& folder, std::chrono::seconds minimumAge)
{
    const QStringList names =
        QDir(folder).entryList({QStringLiteral("*.vbtmp-*")}, QDir::Files | QDir::Hidden | QDir::System);
    const qint64 newest = QDateTime::currentSecsSinceEpoch() - minimumAge.count();
    int removed = 0;
    for (const QString& name : names) {
        const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + name);
        struct stat st {};
        if (::lstat(path.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
            st.st_mtime <= newest && ::unlink(path.constData()) == 0)
            ++removed;
    }
    return removed;
}

bool writePrivate(const QString& path, const QByteArray& content)
{
    const QByteArray target = QFile::encodeName(path);
    const QByteArray temp = target + ".vbtmp-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = writeAll(fd, content) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temp.constData(), target.constData()) != 0) {
        ::unlink(temp.constData());
        return false;
    }
    return true;
}

}  // namespace AtomicFile
