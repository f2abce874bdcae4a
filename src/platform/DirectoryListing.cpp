#include "platform/DirectoryListing.h"

#include "platform/HeldFolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace DirectoryListing {

bool forEachName(const QString& path, const std::function<void(const QString& name)>& visit)
{
    const LocatedPath located(path);
    const int descriptor = ::openat(located.folder(), located.path(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    DIR* dir = ::fdopendir(descriptor);
    if (!dir) {
        ::close(descriptor);
        return false;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (qstrcmp(name, ".") == 0 || qstrcmp(name, "..") == 0)
            continue;
        // decodeName is UTF-8 on Unix; fromUtf8 decodes it without the System converter's allocation.
        visit(QString::fromUtf8(name));
    }
    ::closedir(dir);
    return true;
}

std::optional<QStringList> names(const QString& path)
{
    QStringList names;
    if (!forEachName(path, [&](const QString& name) { names << name; }))
        return std::nullopt;
    return names;
}

}  // namespace DirectoryListing
