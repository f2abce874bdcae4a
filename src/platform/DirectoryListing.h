#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace DirectoryListing {

/// A folder's modification date (to the millisecond, in UTC) and size as a listing found them
/// before it read any entry, from the folder it listed: an entry added while it lists moves them on.
struct FolderDate {
    QDateTime modifiedAt;
    qint64 size = 0;
};

/// Hands every entry of a folder but "." and "..", hidden ones included, to `visit` as the file
/// system returns them, holding none: a folder of a hundred thousand files costs no list. While
/// `visit` runs, a path below the folder is looked up from the folder listed (HeldFolders), so a
/// stat or an open of an entry walks its name alone. Absent when the folder cannot be listed.
std::optional<FolderDate> forEachEntry(const QString& path, const std::function<void(const QString& name)>& visit);

/// forEachEntry without the folder's date; false when the folder cannot be listed.
bool forEachName(const QString& path, const std::function<void(const QString& name)>& visit);

/// Every entry of a folder but "." and "..", hidden ones included, in the order the file
/// system returns them (no sorting, no stat per entry: cheap on folders of thousands of files).
/// Absent when the folder cannot be listed.
[[nodiscard]] std::optional<QStringList> names(const QString& path);

}  // namespace DirectoryListing
