#pragma once

// Line-by-line reading of JSON Lines windows, shared by every transcript reader.

#include <QByteArrayView>
#include <QJsonObject>

#include <optional>

namespace ConversationReader::detail {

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
        const qsizetype lineFeed = bytes.lastIndexOf('\n', end - 1);
        if (end - lineFeed - 1 > 0 && !visit(bytes.sliced(lineFeed + 1, end - lineFeed - 1)))
            return;
        end = lineFeed;
    }
}

/// The line as a JSON object; a line with invalid UTF-8 is decoded leniently and tried again.
/// Absent when it does not decode to an object.
[[nodiscard]] std::optional<QJsonObject> parseJsonObjectLine(QByteArrayView line);

}  // namespace ConversationReader::detail
