#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace DirectoryListing {

/// Every entry of a folder but "." and "..", hidden ones included, in the order the file
/// system returns them (no sorting, no stat per entry: cheap on folders of thousands of files).
/// Absent when the folder cannot be listed.
[[nodiscard]] std::optional<QStringList> names(const QString& path);

}  // namespace DirectoryListing
