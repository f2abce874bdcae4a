#include "platform/DirectoryListing.h"

#include "platform/NativePath.h"

#include <dirent.h>

namespace DirectoryListing {

bool forEachName(const QString& path, const std::function<void(const QString& name)>& visit)
{
    DIR* dir = ::opendir(NativePath(path).constData());
    if (!dir)
        return false;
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
