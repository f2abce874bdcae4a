/*
 * Finds where the last few turns of a Codex rollout begin and reads the file from such an offset
 * as text. One pass over the whole file notes the byte offset of each user turn, moved back to a
 * task_started line before it if there is one, and keeps only the newest offsets. The reader
 * streams from the offset it is given and leaves out compacted records. Turn tests look for byte
 * markers near the start of a line first, so lines without them need no JSON parse.
 */
#include "transcripts/codex/CodexTurns.h"

#include "platform/OwnedFile.h"
#include "platform/TextUtil.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/JsonLines.h"
#include "transcripts/codex/CodexRollouts.h"
#include "transcripts/codex/CodexTurnsInternal.h"

#include <QFile>

namespace ConversationReader {
namespace {

// Longer lines are base64 pictures or tool dumps: never a turn start, never worth copying.
constexpr qsizetype kLongestLine = 8'000'000;
constexpr qsizetype kTaskStartedProbe = 1024;
constexpr qsizetype kUserTurnProbe = 4096;
constexpr qsizetype kCompactedProbe = 1024;

bool containsMarker(QByteArrayView line, qsizetype probe, const char* marker)
{
    return line.first(std::min(probe, line.size())).contains(QByteArrayView(marker));
}

// Matches a member written with no space or one space after the colon, such as "role":"user" and
// "role": "user"; other spacing is not found.
bool containsMember(QByteArrayView line, qsizetype probe, const char* key, const char* value)
{
    const QByteArray tight = QByteArray("\"") + key + "\":\"" + value + '"';
    const QByteArray spaced = QByteArray("\"") + key + "\": \"" + value + '"';
    const QByteArrayView head = line.first(std::min(probe, line.size()));
    return head.contains(tight) || head.contains(spaced);
}

// Calls `visit(line, lineStart)` for every non-empty line of the file from `offset` on, the
// unfinished last one included; lines over kLongestLine bytes are passed over.
template <typename Visit>
void streamLines(QFileDevice& file, quint64 offset, Visit&& visit)
{
    const auto visitNonEmpty = [&](QByteArrayView line, qint64 lineStart) {
        if (!line.isEmpty())
            visit(line, quint64(lineStart));
    };
    const detail::LinesRead read = detail::readLines(file, {qint64(offset), false}, kLongestLine, visitNonEmpty);
    // When the file ends inside an overlong line, what was read of it is not visited.
    if (!read.next.insideLongLine)
        visitNonEmpty(QByteArrayView(read.unfinished), read.next.offset);
}

// starts holds at most the limit of newest offsets, oldest first, while count goes on rising with
// every user turn seen.
struct TurnStartScan {
    std::optional<quint64> pendingTaskStart;
    qint64 count = 0;
    QList<quint64> starts;
};

// A second task_started before a user turn replaces the first. With limit 2 and turns starting at
// 100, 500 and 900, starts ends as 500, 900 and count as 3.
void scanCodexTurnStarts(QFileDevice& file, TurnStartScan& scan, int limit)
{
    streamLines(file, 0, [&](QByteArrayView line, quint64 start) {
        if (isCodexTaskStartedLine(line))
            scan.pendingTaskStart = start;
        if (!isCodexUserTurnLine(line))
            return;
        ++scan.count;
        scan.starts << scan.pendingTaskStart.value_or(start);
        // One task start serves one turn: a further user message in the same task starts at its
        // own line.
        scan.pendingTaskStart.reset();
        if (scan.starts.size() > limit)
            scan.starts.remove(0, scan.starts.size() - limit);
    });
}

void appendCodexLineUnlessCompacted(QByteArray& out, QByteArrayView line)
{
    if (isCodexCompactedLine(line))
        return;
    out.append(line.data(), line.size());
    out.append('\n');
}

void copyCodexLinesSkippingCompacted(QFileDevice& file, quint64 offset, QByteArray& out)
{
    streamLines(file, offset, [&](QByteArrayView line, quint64) { appendCodexLineUnlessCompacted(out, line); });
}

}  // namespace

bool isCodexTaskStartedLine(QByteArrayView line)
{
    if (!containsMarker(line, kTaskStartedProbe, "\"event_msg\"")
        || !containsMarker(line, kTaskStartedProbe, "\"task_started\""))
        return false;
    const auto record = detail::parseJsonObjectLine(line);
    if (!record || record->value(QLatin1String("type")).toString() != QLatin1String("event_msg"))
        return false;
    const QJsonValue payload = record->value(QLatin1String("payload"));
    return payload.isObject()
           && payload.toObject().value(QLatin1String("type")).toString() == QLatin1String("task_started");
}

// A user turn needs text or pictures that the user sent: injected context and shell commands can
// pass the marker test but give no text, so they do not count.
bool isCodexUserTurnLine(QByteArrayView line)
{
    const bool eventMarker = containsMarker(line, kUserTurnProbe, "\"user_message\"");
    const bool itemMarker = containsMarker(line, kUserTurnProbe, "\"response_item\"")
                            && containsMember(line, kUserTurnProbe, "role", "user");
    if (!eventMarker && !itemMarker)
        return false;
    const auto record = detail::parseJsonObjectLine(line);
    if (!record)
        return false;
    const QJsonValue payloadValue = record->value(QLatin1String("payload"));
    if (!payloadValue.isObject())
        return false;
    const QJsonObject payload = payloadValue.toObject();
    const QString type = record->value(QLatin1String("type")).toString();
    const QString payloadType = payload.value(QLatin1String("type")).toString();
    if (type == QLatin1String("event_msg") && payloadType == QLatin1String("user_message"))
        return codexUserMessageEventText(payload, detail::kTurnUserTextLength).has_value();
    if (type == QLatin1String("response_item") && payloadType == QLatin1String("message"))
        return codexResponseItemUserText(payload, detail::kTurnUserTextLength).has_value();
    return false;
}

bool isCodexCompactedLine(QByteArrayView line)
{
    return containsMember(line, kCompactedProbe, "type", "compacted");
}

// size only rules out an empty file; the scan reads all of it. With turns 2 and five user turns
// found, the result is the offset of the fourth and 3 earlier turns.
std::optional<CodexRecentTurnsStart> findCodexRecentTurnsStart(const QString& path, quint64 size, int turns)
{
    if (size == 0 || turns < 1)
        return std::nullopt;
    QFile file;
    if (!OwnedFile::openRegular(file, path))
        return std::nullopt;
    TurnStartScan scan;
    scanCodexTurnStarts(file, scan, turns);
    closeFileHandleIgnoringError(file);
    if (scan.starts.isEmpty())
        return std::nullopt;
    return CodexRecentTurnsStart{scan.starts.first(), std::max<qint64>(0, scan.count - scan.starts.size())};
}

// offset should be a line start, as findCodexRecentTurnsStart returns, or the first line is copied
// in part. A failed seek and a rest made up only of compacted lines both leave the buffer empty
// and give nullopt.
std::optional<QString> readCodexRolloutSkippingCompacted(const QString& path, quint64 offset)
{
    QFile file;
    if (!OwnedFile::openRegular(file, path))
        return std::nullopt;
    QByteArray out;
    if (file.seek(qint64(offset)))
        copyCodexLinesSkippingCompacted(file, offset, out);
    closeFileHandleIgnoringError(file);
    if (out.isEmpty())
        return std::nullopt;
    return TextUtil::decodeLenient(out);
}

}  // namespace ConversationReader
