#pragma once

#include <QSet>
#include <QString>

/// The project folders found on disk: the one scan behind both the island's list of local
/// projects and the device's project list the phone reads. Touches the disk: never on the main thread.
namespace DeviceProjects {

/// Whether a child of ~/.superset/projects needs a marker too (the island lists any such folder).
enum class SupersetFolders { anyFolder, markedOnly };

/// An existing folder holding a project marker (".git", "package.json", "Cargo.toml", ...).
[[nodiscard]] bool isProjectDirectory(const QString& path);

/// Direct children of ~/.superset/projects, ~/projects, ~/Developer and ~/Desktop/projects that
/// are project folders (those of the first root as `superset` says); hidden ones never.
[[nodiscard]] QSet<QString> discoverDeviceProjects(SupersetFolders superset = SupersetFolders::anyFolder);

}  // namespace DeviceProjects
