#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

class QFile;

/// Opening files that other programs write (the agents' transcript folders, shared caches in
/// /tmp): only a regular file is read, and nothing found at a path can make the reader wait. A
/// FIFO named like a transcript would otherwise hold a reader in open() until a writer came.
namespace OwnedFile {

/// Opens the regular file at `path` for reading into `file`, without blocking and not inherited
/// by child processes; symlinks are followed. False when it is missing or not a regular file.
[[nodiscard]] bool openRegular(QFile& file, const QString& path);

/// openRegular's opening as a plain descriptor, for readers of thousands of files whose QFile
/// set-up would cost more than their reads; -1 when it fails. `size` gets the file's size. The
/// file's access time is left as it was where the user owns it. The caller closes it.
[[nodiscard]] int openRegularDescriptor(const QString& path, qint64& size);

/// The whole content of a regular file as openRegular finds it; absent when it cannot be opened
/// or read, or holds more than `maxBytes`.
[[nodiscard]] std::optional<QByteArray> readRegular(const QString& path, qint64 maxBytes);

/// The file's content, at most `maxBytes`; absent when it is missing, a symlink, not a regular
/// file, owned by someone else or larger than `maxBytes`. For files in places others can write.
[[nodiscard]] std::optional<QByteArray> read(const QString& path, qint64 maxBytes = 1024 * 1024);

}  // namespace OwnedFile
