#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <sys/types.h>

/// Whole-file replacement that readers never see half-written: the content goes to a
/// temporary file beside the target, created with owner-only access, then is renamed
/// over it. A symlink is followed so that the link itself stays in place.
namespace AtomicFile {

/// Writes `content` to `path`. The file ends with `mode` when given, else with the mode of the
/// file it replaces, else 0644. Returns false (and leaves the old file untouched) on any failure.
[[nodiscard]] bool write(const QString& path, const QByteArray& content, std::optional<mode_t> mode = std::nullopt);

/// Writes `content` to `path` as a 0600 file for a file of the private runtime directory: the
/// temporary file is created exclusively without following a symlink, and the rename replaces
/// whatever was at `path` (a symlink included) instead of writing through it. False on any failure.
[[nodiscard]] bool writePrivate(const QString& path, const QByteArray& content);

/// Writes all of `content` to an open descriptor, retrying interrupted writes; false when a
/// write fails or writes nothing.
[[nodiscard]] bool writeAll(int fd, const QByteArray& content);

}  // namespace AtomicFile
