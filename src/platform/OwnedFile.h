#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

/// Reading files that another program keeps in a shared place (/tmp, a cache folder): only a
/// regular file that this user owns, reached without following a symlink, is read.
namespace OwnedFile {

/// The file's content, at most `maxBytes`; absent when it is missing, a symlink, not a regular
/// file, owned by someone else or larger than `maxBytes`.
[[nodiscard]] std::optional<QByteArray> read(const QString& path, qint64 maxBytes = 1024 * 1024);

}  // namespace OwnedFile
