#pragma once

// Line-by-line reading of JSON Lines windows, shared by every transcript reader.

#include <QByteArrayView>
#include <QJsonObject>

#include <optional>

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

/// The line as a JSON object; a line with invalid UTF-8 is decoded leniently and tried again.
/// Absent when it does not decode to an object.
[[nodiscard]] std::optional<QJsonObject> parseJsonObjectLine(QByteArrayView line);

}  // namespace ConversationReader::detail
