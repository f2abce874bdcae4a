#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

/// The user's tmux servers: the sockets of tmux's per-user folder, used only while tmux itself
/// would use the folder (a directory of this user closed to everyone else).
namespace TmuxSockets {

/// "$TMUX_TMPDIR/tmux-<uid>", "/tmp/tmux-<uid>" without it.
[[nodiscard]] QString socketDirectory(const QProcessEnvironment& environment);
/// Sockets of the folder owned by this user, by name; none when the folder is unsafe.
[[nodiscard]] QStringList serverSockets(const QString& socketDirectory);

}  // namespace TmuxSockets
