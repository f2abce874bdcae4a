#pragma once

#include "session/SessionTypes.h"
#include "transcripts/ConversationReader.h"
#include "transcripts/ProjectFolders.h"

#include <QList>
#include <QString>

/// The project folders of this computer: those of the agents' sessions and those found in
/// the usual project roots of the home folder. Touches the disk: never on the main thread.
namespace DeviceProjects {

/// One value per existing folder of `conversations` and per discovered folder, sorted by path;
/// a folder is named by its first session and dated by its newest.
[[nodiscard]] QList<LocalDeviceProjectInfo> buildDeviceProjects(
    const QList<ConversationReader::ConversationInfo>& conversations);

}  // namespace DeviceProjects
