#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

class QFileDevice;
class RegularFile;

/// Windows of large append-only files (transcripts, logs). A window that starts inside the
/// file begins after its first line feed, so it never hands out the tail of a cut line; the
/// bytes are returned as they are and decode leniently (TextUtil::decodeLenient), so a
/// character cut at the edge costs one replacement character, never the window.
namespace FileWindow {

/// Up to `maxBytes` of `file` from where it stands, like QIODevice::read(), but allocating no
/// more than the file still holds: a generous limit over a small file would otherwise keep (and
/// churn) a block of the limit's size.
[[nodiscard]] QByteArray readUpTo(QFileDevice& file, qint64 maxBytes);

/// Up to `length` bytes of `file` from `offset` on. With offset > 0 the line that runs across
/// the offset is dropped (a window that starts exactly at a line start keeps that line).
/// Absent when the file cannot be read.
[[nodiscard]] std::optional<QByteArray> read(QFileDevice& file, qint64 offset, qint64 length);
/// read() of a file opened for positioned reads.
[[nodiscard]] std::optional<QByteArray> read(const RegularFile& file, qint64 offset, qint64 length);
/// The same read into `buffer`, which keeps its room from one call to the next (as readTailInto's
/// does); the window lies inside `buffer`.
[[nodiscard]] std::optional<QByteArrayView> readInto(const RegularFile& file, qint64 offset, qint64 length,
                                                     QByteArray& buffer);

/// The last `maxBytes` of the file at `path`, aligned like read(); the whole file when it is
/// no larger. Absent when it cannot be opened or read.
[[nodiscard]] std::optional<QByteArray> readTail(const QString& path, qint64 maxBytes);

/// The last bytes of a file as readTailInto() reads them, and where they start in it.
struct Tail {
    QByteArrayView bytes;  ///< inside the caller's buffer
    qint64 offset = 0;     ///< where the window was asked to start: 0 when it holds the whole file
    qint64 fileSize = 0;
};

/// readTail() of a regular file read into `buffer`, which keeps its room from one call to the
/// next: a pass over thousands of transcripts then allocates no window per file, and opens each
/// without a QFile. Absent when the file cannot be opened or read.
[[nodiscard]] std::optional<Tail> readTailInto(const QString& path, qint64 maxBytes, QByteArray& buffer);

/// readTail() decoded leniently.
[[nodiscard]] std::optional<QString> readTailText(const QString& path, qint64 maxBytes);

}  // namespace FileWindow
