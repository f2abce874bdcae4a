/*
 * Scans a fixed list of folders under the home directory and gathers their direct children that
 * count as projects into one set. A root that is absent or can't be listed is skipped, so the
 * others still contribute.
 */
#include "transcripts/ProjectFolders.h"

#include "platform/DirectoryListing.h"
#include "platform/Paths.h"
#include "transcripts/ProjectIdentity.h"

#include <QFileInfo>

namespace DeviceProjects {
namespace {

struct Root {
    const char* relative;
    bool isSuperset;
};

constexpr Root kRoots[] = {
    {".superset/projects", true},
    {"projects", false},
    {"Developer", false},
    {"Desktop/projects", false},
};

bool isDirectory(const QString& path)
{
    // QFileInfo follows symbolic links, so a link to a folder counts and a dangling one doesn't.
    const QFileInfo info(path);
    return info.exists() && info.isDir();
}

}  // namespace

bool isProjectDirectory(const QString& path)
{
    if (!isDirectory(path))
        return false;
    // Existence is enough, whether file or folder: a linked worktree, whose ".git" is a file,
    // passes too.
    for (const char* marker :
         {".git", "package.json", "pubspec.yaml", "Package.swift", "pyproject.toml", "Cargo.toml", "go.mod"})
        if (QFileInfo::exists(path + u'/' + QLatin1String(marker)))
            return true;
    return false;
}

QSet<QString> discoverDeviceProjects(SupersetFolders superset)
{
    QSet<QString> found;
    for (const Root& root : kRoots) {
        const QString rootPath = Paths::home(QString::fromLatin1(root.relative));
        if (!isDirectory(rootPath))
            continue;
        const auto entries = DirectoryListing::names(rootPath);
        if (!entries)
            continue;
        // Only the superset root under anyFolder takes unmarked folders; "projects" needs a marker
        // whatever the argument.
        const bool needsMarker = !root.isSuperset || superset == SupersetFolders::markedOnly;
        for (const QString& entry : *entries) {
            if (entry.startsWith(u'.'))
                continue;
            const QString path = Paths::standardized(rootPath + u'/' + entry);
            if (isDirectory(path) && (!needsMarker || isProjectDirectory(path)))
                found.insert(path);
        }
    }
    return found;
}

}  // namespace DeviceProjects
