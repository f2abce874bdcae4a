#pragma once

#include "transcripts/ProjectHistory.h"

#include <QString>

#include <memory>

namespace ProjectRoot {

/// The project root of a path, as the device's project list names it: the project a Claude
/// transcript folder encodes, then the nearest enclosing checkout (for a linked worktree, its main
/// repository); the path itself outside any.
[[nodiscard]] QString gitWorktreeInfo(const QString& path);

/// `gitWorktreeInfo` while `alive` lasts and nothing after, for work in the background that may
/// outlast the owner that lent it; safe to call from any thread.
[[nodiscard]] ConversationReader::ProjectRootNormaliser normaliserWhile(std::weak_ptr<const bool> alive);

}  // namespace ProjectRoot
