#include "platform/DirectoryListing.h"

#include <QFile>

#include <dirent.h>

namespace DirectoryListing {

std::optional<QStringList> names(const QString& path)
{
    DIR* dir = ::opendir(QFile::encodeName(path).constData());
    if (!dir)
        return std::nullopt;
    QStringList names;
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (qstrcmp(name, ".") == 0 || qstrcmp(name, "..") == 0)
            continue;
        names << QFile::decodeName(name);
    }
    ::closedir(dir);
    return names;
}

}  // namespace DirectoryListing
