#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <optional>
#include <sys/types.h>

/// Whole-file replacement that readers never see half-written: the content goes to a
/// temporary file beside the target, created with owner-only access, then is renamed
/// over it. A symlink is followed so that the link itself stays in place.
namespace AtomicFile {

/// Writes `content` to `path`. The file ends with `mode` when given, else with the mode of the
/// file it replaces, else 0644. Returns false (and leaves the old file untouched) on any failure,
/// and with errno EACCES for a file that this user does not own or has made read-only.
[[nodiscard]] bool write(const QString& path, const QByteArray& content, std::optional<mode_t> mode = std::nullopt);

/// One version of a file: a save by rename brings another inode, a save in place another size
/// or modification time.
struct Version {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    qint64 modifiedNs = 0;

    bool operator==(const Version&) const = default;
};

/// What a file held when it was read, so that a later replacement can tell whether another
/// program changed it since.
struct Snapshot {
    bool exists = false;
    QByteArray content;
    Version version;

    bool operator==(const Snapshot&) const = default;
};

/// The file at `path` (a symlink followed) as it is now; a missing file is a snapshot that does
/// not exist. Absent when the file exists but cannot be read.
[[nodiscard]] std::optional<Snapshot> snapshot(const QString& path);

enum class Replacement { Replaced, Changed, Failed };

/// Writes `content` to `path` as `write` does, but only while the file still holds what
/// `expected` saw (or is still missing): an edit that another program made after the snapshot
/// is never replaced, and gives `Changed` with that edit in place. A save that lands between
/// the last check and the swap is put back at once, and never over a save made after it. No
/// rename can rule out an editor that reads the file in the microseconds before that save is
/// back and builds its next save on what it read.
[[nodiscard]] Replacement replaceIfUnchanged(const QString& path, const Snapshot& expected, const QByteArray& content);

/// Writes `content` to `path` as a 0600 file for a file of the private runtime directory: the
/// temporary file is created exclusively without following a symlink, and the rename replaces
/// whatever was at `path` (a symlink included) instead of writing through it. False on any failure.
[[nodiscard]] bool writePrivate(const QString& path, const QByteArray& content);

/// Removes the temporary files that writes interrupted by a crash or a kill left in `folder`
/// ("<name>.vbtmp-*", regular files of this user untouched for `minimumAge`). Returns how many.
int removeLeftovers(const QString& folder, std::chrono::seconds minimumAge);

/// Writes all of `content` to an open descriptor, retrying interrupted writes; false when a
/// write fails or writes nothing.
[[nodiscard]] bool writeAll(int fd, const QByteArray& content);

}  // namespace AtomicFile
