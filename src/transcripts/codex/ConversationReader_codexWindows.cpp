#include "transcripts/codex/CodexRollouts.h"

#include "platform/FileWindow.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/JsonLines.h"
#include "transcripts/Liveness.h"
#include "transcripts/PlainTimestamp.h"
#include "transcripts/codex/CodexInternal.h"
#include "transcripts/codex/CodexTurns.h"

#include <QJsonDocument>
#include <QRegularExpression>

#include <array>
#include <utility>

namespace ConversationReader {
namespace detail {
namespace {

constexpr qint64 kGrowthPeekBytes = 128'000;
constexpr qint64 kFirstRecordChunk = 64 * 1024;

// Records that can change the answer; growth without them (answers, token counts, tool output)
// leaves a fresh result standing. The escalation marker is unquoted: a call's arguments are
// mostly one JSON-encoded string, whose quotes are escaped.
bool containsStateMarker(QByteArrayView bytes)
{
    static constexpr const char* markers[] = {
        "\"user_message\"",      "\"role\":\"user\"",     "\"role\": \"user\"",       "\"task_started\"",
        "\"task_complete\"",     "\"turn_aborted\"",    "require_escalated",     "\"exec_command_end\""};
    for (const char* marker : markers)
        if (bytes.contains(QByteArrayView(marker)))
            return true;
    return false;
}

bool containsPrompt(QByteArrayView bytes)
{
    bool found = false;
    forEachLine(bytes, [&](QByteArrayView line) {
        found = isCodexUserTurnLine(line);
        return !found;
    });
    return found;
}

}  // namespace

QByteArray codexScanWindowBoundaryLine()
{
    return QByteArrayLiteral("\n{\"type\":\"event_msg\",\"payload\":{\"type\":\"vestibrook_scan_window_boundary\"}}\n");
}

std::optional<QDateTime> parseInternetDateTime(const QString& text)
{
    if (auto plain = plainUtcTimestamp(text))
        return plain;
    // Date, time and zone are all required; the fraction is optional.
    static const QRegularExpression form(
        QStringLiteral("\\A\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d+)?(Z|[+-]\\d{2}:\\d{2})\\z"));
    if (!form.match(text).hasMatch())
        return std::nullopt;
    const QDateTime date = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!date.isValid())
        return std::nullopt;
    return date.toUTC();
}

std::optional<QDateTime> internetDateTimeMember(const QJsonObject& object, QLatin1String key)
{
    const std::optional<QString> text = stringMember(object, key);
    return text ? parseInternetDateTime(*text) : std::nullopt;
}

std::optional<QString> nonEmptyStringMember(const QJsonObject& object, QLatin1String key)
{
    auto text = stringMember(object, key);
    if (!text || text->isEmpty())
        return std::nullopt;
    return text;
}

RolloutFile::RolloutFile(const QString& path) : m_path(path) {}

RolloutFile::~RolloutFile() = default;

const RegularFile* RolloutFile::open()
{
    if (!m_file && !m_failed) {
        m_file = RegularFile::open(m_path);
        m_failed = !m_file;
    }
    return m_file ? &*m_file : nullptr;
}

namespace {

// An ordinary head and tail window; a thread keeps no more room than this between rollouts.
constexpr qsizetype kKeptRoomBytes = 64 * 1024;

struct ThreadRoom {
    QByteArray bytes;
    bool inUse = false;
};

ThreadRoom& threadRoom(RolloutReadRoom::Kind kind)
{
    thread_local std::array<ThreadRoom, RolloutReadRoom::kKinds> rooms;
    return rooms[kind];
}

}  // namespace

RolloutReadRoom::RolloutReadRoom(Kind kind)
    : m_threadRoomInUse(threadRoom(kind).inUse), m_bytes(m_threadRoomInUse ? m_own : threadRoom(kind).bytes)
{
    if (&m_bytes != &m_own)
        m_threadRoomInUse = true;
}

RolloutReadRoom::~RolloutReadRoom()
{
    if (&m_bytes == &m_own)
        return;
    if (m_bytes.capacity() > kKeptRoomBytes)
        m_bytes = QByteArray();
    m_threadRoomInUse = false;
}

QByteArrayView readCodexHead(const RegularFile& file, QByteArray& room)
{
    // What was read at `offset`, at most `length` bytes; none where the file cannot be read.
    const auto readAt = [&](qint64 offset, qint64 length) {
        const qint64 wanted = std::min(length, std::max<qint64>(0, file.size() - offset));
        if (room.size() < offset + wanted)
            room.resize(offset + wanted);
        return file.readInto(offset, wanted, room.data() + offset).value_or(0);
    };
    qint64 size = readAt(0, kCodexHeadScanBytes);
    // A session record longer than the head would otherwise be cut and lost whole.
    qint64 searched = 0;
    while (size >= kCodexHeadScanBytes && size < kCodexLongestFirstRecord
           && !QByteArrayView(room.constData() + searched, size - searched).contains('\n')) {
        searched = size;
        const qint64 more = readAt(size, std::min(kFirstRecordChunk, kCodexLongestFirstRecord - size));
        if (more <= 0)
            break;
        size += more;
    }
    return QByteArrayView(room.constData(), size);
}

bool codexTailHasStateMarkers(const QString& path, quint64 oldSize, quint64 newSize)
{
    if (newSize <= oldSize)
        return true;
    const std::optional<RegularFile> file = RegularFile::open(path);
    if (!file)
        return true;
    const qint64 peek = qint64(std::min<quint64>(newSize - oldSize, kGrowthPeekBytes));
    return containsStateMarker(file->readFrom(qint64(newSize) - peek).value_or(QByteArray()));
}

namespace {

// The text of the payload's "base_instructions" value within `line`, when the line is a record
// that holds one.
std::optional<QByteArrayView> instructionsText(QByteArrayView line)
{
    std::optional<QByteArrayView> found;
    const auto type = scanRecordPayload(line, [&](QByteArrayView key, JsonScan& value) {
        if (key != "base_instructions")
            return value.skip();
        found = value.raw();
        return found.has_value();
    });
    return type ? found : std::nullopt;
}

}  // namespace

std::optional<QJsonObject> parseCodexHeadLine(QByteArrayView line)
{
    // Decoding the instructions costs many times the scan that finds them.
    const std::optional<QByteArrayView> instructions = instructionsText(line);
    if (!instructions)
        return parseJsonObjectLine(line);
    const qsizetype from = instructions->data() - line.data();
    QByteArray shorter;
    shorter.reserve(line.size() - instructions->size() + 4);
    shorter.append(line.first(from)).append("null").append(line.sliced(from + instructions->size()));
    return parseJsonObjectLine(shorter);
}

bool takeCodexHeadRecord(const QJsonObject& record, CodexHeadMetadata& found)
{
    const QJsonValue payload = record.value(QLatin1String("payload"));
    if (!payload.isObject())
        return false;
    const QString type = record.value(QLatin1String("type")).toString();
    if (type == QLatin1String("session_meta")) {
        found.cwd = stringMember(payload.toObject(), QLatin1String("cwd"));
        found.originator = stringMember(payload.toObject(), QLatin1String("originator"));
        return true;
    }
    if (type == QLatin1String("turn_context")) {
        found.cwd = stringMember(payload.toObject(), QLatin1String("cwd"));
        return true;
    }
    return false;
}

CodexHeadMetadata scanCodexHeadMetadata(QByteArrayView head)
{
    CodexHeadMetadata found;
    forEachLine(head, [&](QByteArrayView line) {
        const auto record = parseCodexHeadLine(line);
        return !record || !takeCodexHeadRecord(*record, found);
    });
    return found;
}

std::optional<QByteArray> codexTranscriptBytes(const RegularFile& file)
{
    const qint64 size = file.size();
    if (size <= kCodexWholeFileLimit)
        return file.readFrom(0);
    const auto head = FileWindow::read(file, 0, kCodexHeadWindow);
    if (!head)
        return std::nullopt;
    // Grow the tail until it reaches back to the last prompt, so the turn is read from its start.
    const qint64 cap = std::min(size, kCodexLargestTailWindow);
    qint64 window = std::min(size, kCodexHeadWindow);
    std::optional<QByteArray> tail;
    for (;;) {
        tail = FileWindow::read(file, size - window, window);
        if (!tail)
            return std::nullopt;
        if (containsPrompt(*tail) || window >= cap)
            break;
        window = std::min(window * 2, cap);
    }
    return *head + codexScanWindowBoundaryLine() + *tail;
}

}  // namespace detail
}  // namespace ConversationReader
