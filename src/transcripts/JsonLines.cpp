/*
 * Cuts a file into lines chunk by chunk and decodes a line into a JSON object. readLines splits
 * chunks at line feeds, and takeStretch carries a line from one chunk to the next in LinesRead.
 * The views given to the visitor lie in buffers that are reused, so it must copy what it keeps.
 */
#include "transcripts/JsonLines.h"

#include "platform/TextUtil.h"

#include <QFileDevice>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cstring>

namespace ConversationReader::detail {
namespace {

constexpr qint64 kLineChunkBytes = 1024 * 1024;

// One stretch of bytes up to a line feed or the chunk's end, added to the line being read.
void takeStretch(QByteArrayView stretch, bool ended, qsizetype longestLine, LinesRead& read, const LineVisitor& visit)
{
    LinePosition& at = read.next;
    QByteArray& line = read.unfinished;
    if (at.insideLongLine) {
        at.offset += stretch.size() + (ended ? 1 : 0);
        at.insideLongLine = !ended;
        return;
    }
    const qint64 length = line.size() + stretch.size();
    if (length > longestLine) {
        // With a limit of 10, 8 bytes held and 5 more without a line feed, the offset moves on by
        // 13 and later stretches are only counted.
        at.offset += length + (ended ? 1 : 0);
        at.insideLongLine = !ended;
        line.clear();
        return;
    }
    if (!ended) {
        line.append(stretch);
        // The offset stays at the line's start, so a later read from there meets these bytes
        // again.
        return;
    }
    if (line.isEmpty()) {
        visit(stretch, at.offset);
    } else {
        line.append(stretch);
        visit(QByteArrayView(line), at.offset);
        line.clear();
    }
    // The length was taken before the buffer was cleared; the 1 is the line feed.
    at.offset += length + 1;
}

}  // namespace

LinesRead readLines(QFileDevice& file, LinePosition from, qsizetype longestLine, const LineVisitor& visit)
{
    LinesRead read{from, {}};
    if (file.pos() != from.offset && !file.seek(from.offset))
        return read;
    QByteArray chunk(kLineChunkBytes, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(chunk.data(), chunk.size());
        if (got <= 0)
            break;
        const char* const data = chunk.constData();
        for (qint64 at = 0; at < got;) {
            const void* found = std::memchr(data + at, '\n', size_t(got - at));
            const qint64 end = found ? static_cast<const char*>(found) - data : got;
            takeStretch(QByteArrayView(data + at, end - at), found != nullptr, longestLine, read, visit);
            // Without a line feed, end equals got, and this ends the inner loop.
            at = end + 1;
        }
    }
    return read;
}

std::optional<QJsonObject> parseJsonObjectLine(QByteArrayView line)
{
    QJsonParseError error{};
    // The decoder copies what it keeps, so the line is lent to it rather than copied first.
    QJsonDocument document
        = QJsonDocument::fromJson(QByteArray::fromRawData(line.data(), line.size()), &error);
    if (error.error == QJsonParseError::IllegalUTF8String)
        document = QJsonDocument::fromJson(TextUtil::decodeLenient(line.toByteArray()).toUtf8(), &error);
    // Judges whichever parse ran last, as the second one overwrites the error.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

}  // namespace ConversationReader::detail
