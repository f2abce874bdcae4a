#pragma once

// Line-by-line reading of JSON Lines windows, shared by every transcript reader.

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>

#include <functional>
#include <optional>

class QFileDevice;

#include <string.h>

namespace ConversationReader::detail {

/// Where the last line feed among the first `end` bytes lies; -1 when there is none. A search
/// backwards byte by byte would cost a walk up a transcript's tail most of its time.
[[nodiscard]] inline qsizetype lastLineFeedBefore(QByteArrayView bytes, qsizetype end)
{
    const void* found = end > 0 ? ::memrchr(bytes.data(), '\n', size_t(end)) : nullptr;
    return found ? static_cast<const char*>(found) - bytes.data() : -1;
}

/// Calls `visit` with each non-empty line of `bytes` (without its line feed), first to last,
/// until it returns false.
template <typename Visit> void forEachLine(QByteArrayView bytes, Visit&& visit)
{
    qsizetype start = 0;
    while (start < bytes.size()) {
        qsizetype end = bytes.indexOf('\n', start);
        if (end < 0)
            end = bytes.size();
        if (end > start && !visit(bytes.sliced(start, end - start)))
            return;
        start = end + 1;
    }
}

/// The same, last line first.
template <typename Visit> void forEachLineBackwards(QByteArrayView bytes, Visit&& visit)
{
    qsizetype end = bytes.size();
    while (end > 0) {
        const qsizetype lineFeed = lastLineFeedBefore(bytes, end);
        if (end - lineFeed - 1 > 0 && !visit(bytes.sliced(lineFeed + 1, end - lineFeed - 1)))
            return;
        end = lineFeed;
    }
}

/// Where a read of whole lines stopped: just past the last line it finished, which may be a line
/// too long to hold whose rest is still to be passed over up to its line feed.
struct LinePosition {
    qint64 offset = 0;
    bool insideLongLine = false;

    bool operator==(const LinePosition&) const = default;
};

/// What readLines leaves behind.
struct LinesRead {
    LinePosition next;     ///< where the next read of the file goes on
    QByteArray unfinished;  ///< the bytes after `next`: a last line no line feed ends yet
};

/// Longest line the transcript readers hold; a longer one is never a record worth its memory.
inline constexpr qsizetype kLongestTranscriptLine = 16 * 1024 * 1024;

using LineVisitor = std::function<void(QByteArrayView line, qint64 lineStart)>;

/// Reads `file` from `from` on, a chunk at a time, and hands each line that a line feed ends to
/// `visit` (without its line feed), first to last. Only one unfinished line is held: a line longer
/// than `longestLine` is never handed out, and the read moves on past it, so a file without line
/// feeds costs one pass and a bounded amount of memory, and a later read does not go over it again.
[[nodiscard]] LinesRead readLines(QFileDevice& file, LinePosition from, qsizetype longestLine,
                                  const LineVisitor& visit);

/// The line as a JSON object; a line with invalid UTF-8 is decoded leniently and tried again.
/// Absent when it does not decode to an object.
[[nodiscard]] std::optional<QJsonObject> parseJsonObjectLine(QByteArrayView line);

}  // namespace ConversationReader::detail
