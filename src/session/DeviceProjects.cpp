/*
 * Merges the folders of known sessions with those found on disk into one sorted list. The first
 * pass over the sessions gathers paths, names and newest dates, keyed by the standardized path, so
 * different spellings of a folder that standardize alike share an entry. The second pass adds the
 * git details for each path.
 */
#include "session/DeviceProjects.h"

#include "platform/Paths.h"
#include "session/TranscriptNames.h"

#include <QFileInfo>
#include <QHash>

#include <algorithm>

namespace DeviceProjects {
namespace {

bool isDirectory(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() && info.isDir();
}

// The reader answers "Unknown" when it has no name for a path; the full path then stands in, so
// that such folders can still be told apart.
QString nameForPath(const QString& path)
{
    const QString name = ConversationReader::projectDisplayName(path);
    return name == QLatin1String("Unknown") ? path : name;
}

// The two hashes need not cover every path: a folder that was only discovered has no entry in
// them, so it is named from its path and gets no session date.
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

QList<LocalDeviceProjectInfo> buildDeviceProjects(const QList<ConversationInfo>& conversations)
{
    QSet<QString> paths;
    QHash<QString, QString> names;
    QHash<QString, QDateTime> lastSeen;
    for (const ConversationInfo& conversation : conversations) {
        const QString path = Paths::standardized(conversation.projectPath);
        // Sessions can outlive their folder; one that is gone, or is not a directory, is left out.
        if (path.isEmpty() || !isDirectory(path))
            continue;
        paths.insert(path);
        // The first session of a folder settles its name: the name derived from the path, else the
        // session's own project name, else the path itself.
        if (!names.contains(path)) {
            const QString name = ConversationReader::projectDisplayName(path);
            names.insert(path, name != QLatin1String("Unknown")       ? name
                               : !conversation.projectName.isEmpty() ? conversation.projectName
                                                                     : path);
        }
        // operator[] creates an invalid date for a new path, which the first session replaces.
        // Sessions at 10:00, 12:00 and 11:00 leave 12:00.
        QDateTime& seen = lastSeen[path];
        if (!seen.isValid() || conversation.lastModified > seen)
            seen = conversation.lastModified;
    }
    paths.unite(discoverDeviceProjects());
    // A set has no fixed order, so sorting is what keeps the list the same from one call to the
    // next.
    QStringList sorted(paths.begin(), paths.end());
    sorted.sort();
    return makeDeviceProjectInfos(sorted, names, lastSeen);
}

}  // namespace DeviceProjects
