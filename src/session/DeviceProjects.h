#pragma once

#include "session/SessionTypes.h"
#include "transcripts/ConversationReader.h"

#include <QList>
#include <QSet>
#include <QString>

/// The project folders of this computer: those of the agents' sessions and those found in
/// the usual project roots of the home folder. Touches the disk: never on the main thread.
namespace DeviceProjects {

/// An existing folder holding a project marker (".git", "package.json", "Cargo.toml", ...).
[[nodiscard]] bool isProjectDirectory(const QString& path);

/// Direct children of ~/.superset/projects (any folder), ~/projects, ~/Developer and
/// ~/Desktop/projects (only project folders); hidden ones never.
[[nodiscard]] QSet<QString> discoverDeviceProjects();

/// One value per existing folder of `conversations` and per discovered folder, sorted by path;
/// a folder is named by its first session and dated by its newest.
[[nodiscard]] QList<LocalDeviceProjectInfo> buildDeviceProjects(
    const QList<ConversationReader::ConversationInfo>& conversations);

}  // namespace DeviceProjects
