#pragma once

#include <QString>

namespace ProjectRoot {

/// The project root of a path, as the device's project list names it: the project a Claude
/// transcript folder encodes, then the nearest enclosing checkout (for a linked worktree, its main
/// repository); the path itself outside any.
[[nodiscard]] QString gitWorktreeInfo(const QString& path);

}  // namespace ProjectRoot
