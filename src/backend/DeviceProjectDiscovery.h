#pragma once

#include "backend/UploaderTypes.h"
#include "transcripts/ConversationInfo.h"
#include "transcripts/ProjectHistory.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

/// A `device_projects` row: one project of this computer, as the phone lists it
/// (conflict key "user_id,device_id,project_path").
struct DeviceProjectRow {
    QString userId{};
    QString deviceId{};
    QString projectName{};
    QString projectPath{};
    std::optional<QString> branchName{};
    bool isWorktree = false;
    std::optional<QString> worktreeName{};
    QString source{};  ///< "session", "session_index", "ide_recent" or "filesystem"
    std::optional<QString> lastSessionAt{};
    int totalSessionCount = 0;
    int loadedSessionCount = 0;
    int recentSessionCount = 0;
    std::optional<QString> oldestSessionAt{};
    bool hasUnloadedSessions = false;
    QString lastScannedAt{};
    QStringList discoverySources{};
    QString updatedAt{};

    bool operator==(const DeviceProjectRow&) const = default;
    [[nodiscard]] QJsonObject toJson() const;
};

/// Builds the device's project list from the sessions handed in, the development folders and the
/// editors' recent projects, each reduced to its project root. Touches the disk: never on the main thread.
namespace DeviceProjectDiscovery {

using StatsByPath = QHash<QString, ProjectSessionStats>;
/// The project root of a path (ProjectRoot::gitWorktreeInfo); memoised per build.
using RootOf = std::function<QString(const QString& path)>;

/// Counts add up; the later latest and the earlier oldest win, an absent date taking no part.
[[nodiscard]] ProjectSessionStats merged(const ProjectSessionStats& a, const ProjectSessionStats& b);

/// Statistics per project root of the on-disk sessions, superseded ones left out.
[[nodiscard]] StatsByPath projectStatsFromInventory(const QList<ConversationReader::ProjectSessionInventoryItem>& items,
                                                    const RootOf& rootOf);
/// The same over handed-in sessions (Codex sub-agents left out), each dated by its latest activity.
[[nodiscard]] StatsByPath projectStatsFromConversations(const QList<ConversationReader::ConversationInfo>& conversations,
                                                        const RootOf& rootOf);
/// Statistics of the sub-folders of `path` that carry its display name `name`.
[[nodiscard]] ProjectSessionStats nestedProjectStats(const QString& path, const QString& name,
                                                     const StatsByPath& statsByPath,
                                                     const std::function<QString(const QString&)>& displayName);

/// Whether the session counts as its project's own: a Codex sub-agent, exec run or session
/// another agent started belongs to no project. Reads a Codex session's file.
[[nodiscard]] bool ownsItsProject(const ConversationReader::ConversationInfo& conversation);

/// One row per project, sorted by project path; `includeInventory` counts the sessions on disk,
/// else those handed in. Git facts, names and folder tests are read once per path.
[[nodiscard]] QList<DeviceProjectRow> collectDeviceProjectRows(
    const QString& userId, const QString& deviceId, const QList<ConversationReader::ConversationInfo>& conversations,
    bool includeInventory, const QDateTime& now);

}  // namespace DeviceProjectDiscovery
