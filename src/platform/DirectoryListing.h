#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace DirectoryListing {

/// Hands every entry of a folder but "." and "..", hidden ones included, to `visit` as the file
/// system returns them, holding none: a folder of a hundred thousand files costs no list. False
/// when the folder cannot be listed.
bool forEachName(const QString& path, const std::function<void(const QString& name)>& visit);

/// Every entry of a folder but "." and "..", hidden ones included, in the order the file
/// system returns them (no sorting, no stat per entry: cheap on folders of thousands of files).
/// Absent when the folder cannot be listed.
[[nodiscard]] std::optional<QStringList> names(const QString& path);

}  // namespace DirectoryListing
