#include "session/DeviceProjects.h"

#include "platform/DirectoryListing.h"
#include "platform/Paths.h"

#include <QFileInfo>
#include <QHash>

#include <algorithm>

using ConversationReader::ConversationInfo;

namespace DeviceProjects {
namespace {

struct Root {
    const char* relative;
    bool needsMarker;
};

constexpr Root kRoots[] = {
    {".superset/projects", false},
    {"projects", true},
    {"Developer", true},
    {"Desktop/projects", true},
};

bool isDirectory(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() && info.isDir();
}

QString nameForPath(const QString& path)
{
    const QString name = ConversationReader::projectDisplayName(path);
    return name == QLatin1String("Unknown") ? path : name;
}

QList<LocalDeviceProjectInfo> makeDeviceProjectInfos(const QStringList& paths, const QHash<QString, QString>& names,
                                                     const QHash<QString, QDateTime>& lastSeen)
{
    QList<LocalDeviceProjectInfo> infos;
    infos.reserve(paths.size());
    for (const QString& path : paths) {
        const ConversationReader::GitInfo git = ConversationReader::gitBranchInfo(path);
        const auto seen = lastSeen.constFind(path);
        infos.append({
            .projectName = names.contains(path) ? names.value(path) : nameForPath(path),
            .projectPath = path,
            .branchName = git.branchName,
            .isWorktree = git.isWorktree,
            .worktreeName = git.worktreeName,
            .lastSessionAt = seen == lastSeen.cend() ? std::nullopt : std::optional<QDateTime>(*seen),
        });
    }
    return infos;
}

}  // namespace

bool isProjectDirectory(const QString& path)
{
    if (!isDirectory(path))
        return false;
    for (const char* marker :
         {".git", "package.json", "pubspec.yaml", "Package.swift", "pyproject.toml", "Cargo.toml", "go.mod"})
        if (QFileInfo::exists(path + u'/' + QLatin1String(marker)))
            return true;
    return false;
}

QSet<QString> discoverDeviceProjects()
{
    QSet<QString> found;
    for (const Root& root : kRoots) {
        const QString rootPath = Paths::home(QString::fromLatin1(root.relative));
        if (!isDirectory(rootPath))
            continue;
        const auto entries = DirectoryListing::names(rootPath);
        if (!entries)
            continue;
        for (const QString& entry : *entries) {
            if (entry.startsWith(u'.'))
                continue;
            const QString path = ConversationReader::standardizedPath(rootPath + u'/' + entry);
            if (isDirectory(path) && (!root.needsMarker || isProjectDirectory(path)))
                found.insert(path);
        }
    }
    return found;
}

QList<LocalDeviceProjectInfo> buildDeviceProjects(const QList<ConversationInfo>& conversations)
{
    QSet<QString> paths;
    QHash<QString, QString> names;
    QHash<QString, QDateTime> lastSeen;
    for (const ConversationInfo& conversation : conversations) {
        const QString path = ConversationReader::standardizedPath(conversation.projectPath);
        if (path.isEmpty() || !isDirectory(path))
            continue;
        paths.insert(path);
        if (!names.contains(path)) {
            const QString name = ConversationReader::projectDisplayName(path);
            names.insert(path, name != QLatin1String("Unknown")       ? name
                               : !conversation.projectName.isEmpty() ? conversation.projectName
                                                                     : path);
        }
        QDateTime& seen = lastSeen[path];
        if (!seen.isValid() || conversation.lastModified > seen)
            seen = conversation.lastModified;
    }
    paths.unite(discoverDeviceProjects());
    QStringList sorted(paths.begin(), paths.end());
    sorted.sort();
    return makeDeviceProjectInfos(sorted, names, lastSeen);
}

}  // namespace DeviceProjects
