#include "platform/DirectoryListing.h"

#include "platform/HeldFolders.h"

#include <array>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace DirectoryListing {
namespace {

bool isDotOrDotDot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The entries in the kernel's own records, read straight into a buffer on the stack: the C
// library's directory stream would stat the folder and set its flags again first. A read that
// fails part way ends the listing there, as readdir() does.
void visitEntries(int descriptor, const std::function<void(const QString& name)>& visit)
{
    alignas(dirent64) std::array<char, 32 * 1024> buffer;
    for (;;) {
        const ssize_t got = ::getdents64(descriptor, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
            at += entry->d_reclen;
            if (!isDotOrDotDot(entry->d_name))
                // decodeName is UTF-8 on Unix; fromUtf8 decodes it without the System converter's allocation.
                visit(QString::fromUtf8(entry->d_name));
        }
    }
}

}  // namespace

std::optional<FolderDate> forEachEntry(const QString& path, const std::function<void(const QString& name)>& visit)
{
    const LocatedPath located(path);
    const int descriptor = ::openat(located.folder(), located.path(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return std::nullopt;
    const HeldFolders listed(path, descriptor);
    struct stat status {};
    if (::fstat(descriptor, &status) != 0)
        return std::nullopt;
    const qint64 msecs = qint64(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1'000'000;
    const HeldFolders::Use held(&listed);
    visitEntries(descriptor, visit);
    return FolderDate{QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC), qint64(status.st_size)};
}

bool forEachName(const QString& path, const std::function<void(const QString& name)>& visit)
{
    return forEachEntry(path, visit).has_value();
}

std::optional<QStringList> names(const QString& path)
{
    QStringList names;
    if (!forEachName(path, [&](const QString& name) { names << name; }))
        return std::nullopt;
    return names;
}

}  // namespace DirectoryListing
