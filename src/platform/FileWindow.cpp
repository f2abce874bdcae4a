#include "platform/FileWindow.h"

#include "platform/OwnedFile.h"
#include "platform/RegularFile.h"
#include "platform/TextUtil.h"

#include <QFile>

#include <utility>

namespace FileWindow {

QByteArray readUpTo(QFileDevice& file, qint64 maxBytes)
{
    // Files under /proc report no size, so only a known size bounds the read.
    const qint64 size = file.isSequential() ? 0 : file.size();
    return file.read(size > 0 ? std::min(maxBytes, std::max<qint64>(0, size - file.pos())) : maxBytes);
}

namespace {

// Where the first line that starts in a window read from one byte before `offset` begins;
// absent when none does.
std::optional<qsizetype> firstLineStart(QByteArrayView bytes, qint64 offset)
{
    if (offset == 0)
        return 0;
    const qsizetype lineFeed = bytes.indexOf('\n');
    if (lineFeed < 0)
        return std::nullopt;
    return lineFeed + 1;
}

// A window read from one byte before `offset`, cut to the first line that starts in it.
QByteArray fromLineStart(QByteArray bytes, qint64 offset)
{
    const std::optional<qsizetype> start = firstLineStart(bytes, offset);
    if (!start)
        return QByteArray();
    bytes.remove(0, *start);
    return bytes;
}

// One byte before the window tells whether the window starts at a line start.
qint64 windowStart(qint64 offset)
{
    return offset > 0 ? offset - 1 : 0;
}

}  // namespace

std::optional<QByteArray> read(QFileDevice& file, qint64 offset, qint64 length)
{
    if (offset < 0 || length < 0)
        return std::nullopt;
    if (length == 0)
        return QByteArray();
    const qint64 start = windowStart(offset);
    // A seek costs a system call even where the file already stands, as a file just opened does.
    if (file.pos() != start && !file.seek(start))
        return std::nullopt;
    QByteArray bytes = readUpTo(file, length + (offset - start));
    if (bytes.isNull() && file.error() != QFileDevice::NoError)
        return std::nullopt;
    return fromLineStart(std::move(bytes), offset);
}

std::optional<QByteArray> read(const RegularFile& file, qint64 offset, qint64 length)
{
    if (offset < 0 || length < 0)
        return std::nullopt;
    if (length == 0)
        return QByteArray();
    const qint64 start = windowStart(offset);
    std::optional<QByteArray> bytes = file.read(start, length + (offset - start));
    if (!bytes)
        return std::nullopt;
    return fromLineStart(std::move(*bytes), offset);
}

std::optional<QByteArrayView> readInto(const RegularFile& file, qint64 offset, qint64 length, QByteArray& buffer)
{
    if (offset < 0 || length < 0)
        return std::nullopt;
    if (length == 0)
        return QByteArrayView();
    const qint64 start = windowStart(offset);
    // Room for what the file holds, as read() allocates.
    const qint64 wanted = std::min(length + (offset - start), std::max<qint64>(0, file.size() - start));
    if (buffer.size() < wanted)
        buffer.resize(wanted);
    const std::optional<qint64> got = file.readInto(start, wanted, buffer.data());
    if (!got)
        return std::nullopt;
    const QByteArrayView bytes(buffer.constData(), *got);
    const std::optional<qsizetype> lineStart = firstLineStart(bytes, offset);
    return lineStart ? bytes.sliced(*lineStart) : QByteArrayView();
}

std::optional<QByteArray> readTail(const QString& path, qint64 maxBytes)
{
    QFile file;
    if (!OwnedFile::openRegular(file, path))
        return std::nullopt;
    const qint64 size = file.size();
    const qint64 offset = std::max<qint64>(0, size - std::max<qint64>(0, maxBytes));
    return read(file, offset, size - offset);
}

std::optional<Tail> readTailInto(const QString& path, qint64 maxBytes, QByteArray& buffer)
{
    const std::optional<RegularFile> file = RegularFile::open(path);
    if (!file)
        return std::nullopt;
    const qint64 size = file->size();
    const qint64 offset = std::max<qint64>(0, size - std::max<qint64>(0, maxBytes));
    const std::optional<QByteArrayView> bytes = readInto(*file, offset, size - offset, buffer);
    if (!bytes)
        return std::nullopt;
    return Tail{*bytes, offset, size};
}

std::optional<QString> readTailText(const QString& path, qint64 maxBytes)
{
    const auto bytes = readTail(path, maxBytes);
    if (!bytes)
        return std::nullopt;
    return TextUtil::decodeLenient(*bytes);
}

}  // namespace FileWindow
