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

}  // namespace AtomicFile
