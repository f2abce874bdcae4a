/*
 * Helpers shared by the transcript readers: byte markers, a type scanner for raw lines, a reader
 * for the end of a file, and checks on ids, dates and content. Markers and scanner work on
 * undecoded JSON, so callers can pass over a line without parsing it. They therefore depend on how
 * the JSON is spelled and allow for either no blank or one blank after the colon.
 */
#include "transcripts/claude/ClaudeInternal.h"

#include "platform/FileWindow.h"
#include "platform/OwnedFile.h"
#include "platform/TextUtil.h"
#include "shared/PermissionDedup.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/PlainTimestamp.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace ConversationReader::detail {
namespace {

// Gives two spellings per type: "system" yields `"type":"system"` and `"type": "system"`. The
// closing quote keeps a type from matching a longer one that begins the same way.
QList<QByteArray> typeMarkers(std::initializer_list<const char*> types)
{
    QList<QByteArray> markers;
    for (const char* type : types) {
        markers << QByteArray("\"type\":\"") + type + '"';
        markers << QByteArray("\"type\": \"") + type + '"';
    }
    return markers;
}

}  // namespace

// The same type names are listed in scanClaudeTypeMarkers; a type added to one list must be added
// to the other, or the two ways of testing a line disagree.
const QList<QByteArray>& claudeBookkeepingMarkers()
{
    static const QList<QByteArray> markers
        = typeMarkers({"permission-mode", "file-history-snapshot", "attachment", "last-prompt", "summary", "system",
                       "queue-operation", "ai-title"});
    return markers;
}

// Keyed on "subtype", so the type scanner, which looks at "type" keys, does not report these.
const QList<QByteArray>& claudeStopMarkers()
{
    static const QList<QByteArray> markers{
        QByteArrayLiteral("\"subtype\":\"stop_hook_summary\""),
        QByteArrayLiteral("\"subtype\": \"stop_hook_summary\""),
        QByteArrayLiteral("\"subtype\":\"turn_duration\""),
        QByteArrayLiteral("\"subtype\": \"turn_duration\""),
    };
    return markers;
}

const QList<QByteArray>& claudeSidechainMarkers()
{
    static const QList<QByteArray> markers{QByteArrayLiteral("\"isSidechain\":true"),
                                           QByteArrayLiteral("\"isSidechain\": true")};
    return markers;
}

const QList<QByteArray>& claudeRoleMarkers()
{
    static const QList<QByteArray> markers{
        QByteArrayLiteral("\"type\":\"user\""),
        QByteArrayLiteral("\"type\":\"assistant\""),
        QByteArrayLiteral("\"type\": \"user\""),
        QByteArrayLiteral("\"type\": \"assistant\""),
    };
    return markers;
}

namespace {

constexpr QByteArrayView kTypeKey = "\"type\":";

// Where the next "type": key starts, at or after `from`; -1 when none does. Found by its 'y',
// which memchr finds at memory speed and which is rare elsewhere in a line.
qsizetype indexOfTypeKey(QByteArrayView line, qsizetype from)
{
    constexpr qsizetype kY = 2;  // the 'y' in kTypeKey
    // `at` is where a 'y' may stand, two places into the key. The loop runs while the five bytes
    // from there to the colon still fit, so a line shorter than the key gives -1.
    for (qsizetype at = from + kY; at + kTypeKey.size() - kY <= line.size();) {
        const void* y = std::memchr(line.data() + at, 'y', size_t(line.size() - at));
        if (!y)
            return -1;
        const qsizetype start = static_cast<const char*>(y) - line.data() - kY;
        // The length is checked before slicing, because memchr may find a 'y' too close to the end
        // of the line.
        if (start + kTypeKey.size() <= line.size() && line.sliced(start, kTypeKey.size()) == kTypeKey)
            return start;
        // This 'y' belonged to something else, so the search goes on just past it.
        at = start + kY + 1;
    }
    return -1;
}

}  // namespace

// Looks at each "type" key at any depth, so one line can set several flags: a user entry with
// nested blocks shows its own type and theirs. The flags are hints for skipping lines; the entry's
// own type takes a parse.
ClaudeTypeMarkers scanClaudeTypeMarkers(QByteArrayView line)
{
    // Compared in place: every content block of a line names a type, and most lines are long.
    static constexpr QByteArrayView bookkeeping[]{
        "permission-mode", "file-history-snapshot", "attachment", "last-prompt", "summary",
        "system",          "queue-operation",       "ai-title"};
    ClaudeTypeMarkers found;
    for (qsizetype at = indexOfTypeKey(line, 0); at >= 0; at = indexOfTypeKey(line, at + kTypeKey.size())) {
        qsizetype start = at + kTypeKey.size();
        if (start < line.size() && line.at(start) == ' ')
            ++start;  // the spelling with one blank after the colon
        // The value is not a string, so it cannot be one of the names; the scan goes on after this
        // key.
        if (start >= line.size() || line.at(start) != '"')
            continue;
        ++start;
        const qsizetype end = line.indexOf('"', start);
        // The line was cut inside the value, and nothing after it can be read as a key.
        if (end < 0)
            break;
        const QByteArrayView value = line.sliced(start, end - start);
        if (value == "user")
            found.user = true;
        else if (value == "assistant")
            found.assistant = true;
        else if (std::find(std::begin(bookkeeping), std::end(bookkeeping), value) != std::end(bookkeeping))
            found.bookkeeping = true;
        found.role = found.user || found.assistant;
        // With the three flags set, the rest of the line cannot change the result.
        if (found.user && found.assistant && found.bookkeeping)
            break;
    }
    return found;
}

// Returns the last `maxBytes` of the file, or the whole of a shorter one, with the full size. A
// file of 600,000 bytes and a limit of 500,000 start at offset 100,000, so the first line may be a
// fragment.
std::optional<ClaudeTail> readClaudeTail(const QString& path, qint64 maxBytes)
{
    QFile file;
    if (!OwnedFile::openRegular(file, path))
        return std::nullopt;
    const qint64 size = file.size();
    const qint64 offset = std::max<qint64>(0, size - maxBytes);
    auto bytes = FileWindow::read(file, offset, size - offset);
    closeFileHandleIgnoringError(file);
    if (!bytes)
        return std::nullopt;
    return ClaudeTail{std::move(*bytes), size};
}

// Not every file system records a birth time, so the last change stands in for it. In that case a
// later rewrite of the file moves the date.
std::optional<QDateTime> fileCreationDate(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return std::nullopt;
    const QDateTime born = info.birthTime();
    if (born.isValid())
        return born;
    const QDateTime modified = info.lastModified();
    if (!modified.isValid())
        return std::nullopt;
    return modified;
}

// "." and ".." are refused by name because they would point at a folder when the id is joined to a
// path.
bool isSafeSessionId(const QString& sessionId)
{
    return !sessionId.isEmpty() && sessionId != QLatin1String(".") && sessionId != QLatin1String("..")
        && PermissionDedup::isSafeSessionPart(sessionId);
}

std::optional<QDateTime> parseClaudeTimestamp(const QJsonValue& value)
{
    return value.isString() ? parseClaudeTimestamp(value.toString()) : std::nullopt;
}

// The plain UTC form is tried first; only other spellings go through the checks and Qt's parser
// below.
std::optional<QDateTime> parseClaudeTimestamp(const QString& text)
{
    if (auto plain = plainUtcTimestamp(text))
        return plain;
    // Internet date-times only: a date, "T", a time and a zone.
    if (text.size() < 20 || (text.at(10) != QLatin1Char('T') && text.at(10) != QLatin1Char('t')))
        return std::nullopt;
    const QChar last = text.back();
    // "2024-01-01T00:00:00Z" has 20 characters. With an offset such as "+02:00" it has 25, and the
    // sign is sixth from the end. Text without a zone is refused, since Qt would read it as local
    // time.
    const bool zoned = last == QLatin1Char('Z') || last == QLatin1Char('z')
        || (text.size() >= 25
            && (text.at(text.size() - 6) == QLatin1Char('+') || text.at(text.size() - 6) == QLatin1Char('-')));
    if (!zoned)
        return std::nullopt;
    const QDateTime date = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!date.isValid())
        return std::nullopt;
    return date;
}

// True for an empty array as well. An element that is not an object has no type and makes the
// answer false.
bool allBlocksAreToolResults(const QJsonArray& content)
{
    for (const QJsonValue& element : content) {
        if (element.toObject().value(QLatin1String("type")).toString() != QLatin1String("tool_result"))
            return false;
    }
    return true;
}

bool isAsciiLettersOrHyphens(QStringView text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || u == u'-'))
            return false;
    }
    return true;
}

}  // namespace ConversationReader::detail
