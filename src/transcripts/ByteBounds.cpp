#include "transcripts/ByteBounds.h"

#include "platform/FileWindow.h"
#include "platform/OwnedFile.h"
#include "transcripts/claude/ClaudeTranscripts.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <unistd.h>

namespace ConversationReader::detail {
namespace {

constexpr std::string_view kAccessRequestTool = "mcp__computer-use__request_access";
constexpr std::string_view kEscalationMarker = "require_escalated";
constexpr std::string_view kStampKey = "\"timestamp\"";
// "2026-12-19T07:39:12.345Z", the form the agent writes and the file's date is compared in.
constexpr qsizetype kStampLength = 24;
constexpr qsizetype kStampWithoutMsLength = 20;

std::string_view viewOf(QByteArrayView bytes)
{
    return {bytes.data(), size_t(bytes.size())};
}

// A "\u00XX" escape of a printable character: the parse would decode a name or a key from it
// that the bytes do not show.
bool hasPrintableEscape(std::string_view window)
{
    for (size_t at = window.find("\\u00"); at != std::string_view::npos; at = window.find("\\u00", at + 1))
        if (at + 4 < window.size() && window[at + 4] >= '2' && window[at + 4] <= '7')
            return true;
    return false;
}

size_t skipBlanks(std::string_view text, size_t at)
{
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
    return at;
}

bool isDigitAt(std::string_view text, size_t at)
{
    return text[at] >= '0' && text[at] <= '9';
}

// The date in the agent's form, milliseconds added where it has none; empty when it is in any
// other form, which only the parse can weigh.
QByteArray comparableStamp(std::string_view date)
{
    const bool withMs = qsizetype(date.size()) == kStampLength;
    if (!withMs && qsizetype(date.size()) != kStampWithoutMsLength)
        return {};
    for (size_t at = 0; at < 19; ++at) {
        const char expected = at == 4 || at == 7 ? '-' : at == 10 ? 'T' : at == 13 || at == 16 ? ':' : '0';
        if (expected == '0' ? !isDigitAt(date, at) : date[at] != expected)
            return {};
    }
    if (date.back() != 'Z' || (withMs && (date[19] != '.' || !isDigitAt(date, 20) || !isDigitAt(date, 21) || !isDigitAt(date, 22))))
        return {};
    QByteArray stamp(date.data(), qsizetype(date.size()));
    if (!withMs)
        stamp.insert(19, ".000");
    return stamp;
}

// Every `"timestamp": "<date>"` of the window is in the agent's form and no later than `latest`.
bool stampsNoLaterThan(std::string_view window, const QByteArray& latest)
{
    for (size_t at = window.find(kStampKey); at != std::string_view::npos;
         at = window.find(kStampKey, at + kStampKey.size())) {
        // Inside a string: the parse reads no key there.
        if (at > 0 && window[at - 1] == '\\')
            continue;
        size_t next = skipBlanks(window, at + kStampKey.size());
        if (next >= window.size() || window[next] != ':')
            return false;
        next = skipBlanks(window, next + 1);
        if (next >= window.size() || window[next] != '"')
            return false;
        const size_t end = window.find('"', next + 1);
        if (end == std::string_view::npos)
            return false;
        const QByteArray stamp = comparableStamp(window.substr(next + 1, end - next - 1));
        if (stamp.isEmpty() || stamp > latest)
            return false;
    }
    return true;
}

QByteArray& windowBuffer()
{
    thread_local QByteArray buffer;
    return buffer;
}

FileCache<WindowBounds>& boundsCache()
{
    static FileCache<WindowBounds> cache(8 << 20);
    return cache;
}

FileCache<bool>& escalationCache()
{
    static FileCache<bool> cache(4 << 20);
    return cache;
}

qint64 entryBytes(const QString& path)
{
    return 64 + path.size() * 2;
}

}  // namespace

WindowBounds windowBoundsOf(QByteArrayView window, const QDateTime& fileDate)
{
    const std::string_view bytes = viewOf(window);
    if (hasPrintableEscape(bytes))
        return {};
    const QByteArray latest = fileDate.toUTC().toString(Qt::ISODateWithMs).toLatin1();
    return {.asksNoPermission = bytes.find(kAccessRequestTool) == std::string_view::npos,
            .datedWithinFile = latest.size() == kStampLength && stampsNoLaterThan(bytes, latest)};
}

WindowBounds transcriptWindowBounds(const QString& path, const FileStamp& stamp)
{
    return *boundsCache().readThrough(
        path, stamp,
        [&] {
            const auto tail = FileWindow::readTailInto(path, kClaudeMessageWindowBytes, windowBuffer());
            // A file written since it was listed is not the one the stamp names.
            if (!tail || quint64(tail->fileSize) != stamp.size)
                return WindowBounds{};
            return windowBoundsOf(tail->bytes, stamp.modifiedAt);
        },
        [&path](const WindowBounds&) { return entryBytes(path); });
}

bool mayAskEscalation(QByteArrayView rollout)
{
    const std::string_view bytes = viewOf(rollout);
    return hasPrintableEscape(bytes) || bytes.find(kEscalationMarker) != std::string_view::npos;
}

namespace {

// The whole file, more than any window the parse reads of it, a piece at a time: a rollout runs
// to megabytes, and a buffer kept by each reading thread would keep that room.
bool fileMayAskEscalation(const QString& path, quint64 size)
{
    constexpr qsizetype kPiece = 256 * 1024;
    // A match cut by a piece's end is found whole in the next, which starts this much earlier.
    constexpr qsizetype kOverlap = qsizetype(kEscalationMarker.size()) + 4;
    qint64 fileSize = 0;
    const int fd = OwnedFile::openRegularDescriptor(path, fileSize);
    if (fd < 0)
        return true;
    QByteArray& buffer = windowBuffer();
    buffer.resize(kOverlap + kPiece);
    qsizetype kept = 0;
    quint64 read = 0;
    bool mayAsk = quint64(fileSize) != size;
    while (!mayAsk) {
        const ssize_t got = ::pread(fd, buffer.data() + kept, size_t(kPiece), off_t(read));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            mayAsk = got < 0 || read != size;
            break;
        }
        read += quint64(got);
        const qsizetype filled = kept + qsizetype(got);
        mayAsk = mayAskEscalation(QByteArrayView(buffer.constData(), filled));
        kept = std::min(kOverlap, filled);
        std::memmove(buffer.data(), buffer.constData() + filled - kept, size_t(kept));
    }
    ::close(fd);
    return mayAsk;
}

}  // namespace

bool rolloutMayAskEscalation(const QString& path, const FileStamp& stamp)
{
    return *escalationCache().readThrough(
        path, stamp, [&] { return fileMayAskEscalation(path, stamp.size); },
        [&path](bool) { return entryBytes(path); });
}

void resetByteBounds()
{
    boundsCache().clear();
    escalationCache().clear();
}

}  // namespace ConversationReader::detail
