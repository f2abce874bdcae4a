/*
 * Turns agent types and session states into their texts, and supplies the small path, file, JSON
 * and token-count helpers that transcript readers build on. The helpers keep hardly any state:
 * input they cannot use comes back as an empty optional, or as zero for token counts, so callers
 * decide what a missing value means. JSON numbers pass through one of two filters, a strict one
 * for integers and a capping one for token counts.
 */
#include "transcripts/Caches.h"

#include "platform/Clock.h"
#include "platform/OwnedFile.h"
#include "platform/Paths.h"
#include "shared/RawValues.h"
#include "transcripts/ConversationInfo.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/claude/ClaudeTranscripts.h"

#include <QFile>
#include <QFileDevice>
#include <QJsonDocument>
#include <QStringDecoder>

#include <algorithm>
#include <cmath>

namespace ConversationReader {
namespace {

// Read in both directions, so changing a text here also changes what `fromRawValue` accepts.
constexpr RawValueTable<AgentType, 7> kAgentTypes{{{
    {AgentType::claude, "Claude"},
    {AgentType::codex, "Codex"},
    {AgentType::gemini, "Gemini"},
    {AgentType::opencode, "OpenCode"},
    {AgentType::copilot, "Copilot"},
    {AgentType::kiro, "Kiro"},
    {AgentType::droid, "Droid"},
}}};

constexpr RawValueTable<SessionState, 5> kStateNames{{{
    {SessionState::active, "active"},
    {SessionState::idle, "idle"},
    {SessionState::completed, "completed"},
    {SessionState::compacting, "compacting"},
    {SessionState::permission, "permission"},
}}};

}  // namespace

namespace AgentTypes {
QString rawValue(AgentType type) { return kAgentTypes.rawValue(type); }
std::optional<AgentType> fromRawValue(const QString& raw) { return kAgentTypes.fromRawValue(raw); }
}  // namespace AgentTypes

namespace SessionStates {
QLatin1StringView name(SessionState state) { return kStateNames.rawText(state); }

// A session waiting for permission counts as live, an idle one does not.
bool isLive(SessionState state)
{
    return state == SessionState::active || state == SessionState::compacting || state == SessionState::permission;
}
}  // namespace SessionStates

QString claudeProjectsDirectory()
{
    return Paths::home(QStringLiteral(".claude/projects"));
}

void closeFileHandleIgnoringError(QFileDevice& file)
{
    // The result of the read already stands; a failed close has nothing to add to it.
    file.close();
    // Clears read errors as well, so a caller that cares about those must check before calling
    // this.
    file.unsetError();
}

// A cache left out here would carry its contents from one test into the next.
void resetCachesForTesting()
{
    detail::resetLivenessCaches();
    detail::resetIdeProjectCache();
    detail::resetCodexCaches();
    detail::resetClaudeParseCaches();
    detail::resetClaudeUsageLedger();
    detail::resetCodexUsageCaches();
    detail::resetFolderListings();
    detail::resetUsageFolders();
    detail::resetProjectIdentities();
    detail::resetCodexDebugReport();
    detail::resetClaudeRecentReads();
    detail::resetKeptAgentSessions();
}

namespace detail {

// Trailing slashes are skipped first: for "/a/b/" `end` drops to 4, the slash before it is at 2,
// and one character, "b", is taken. Without a slash the index is -1 and the text up to `end` is
// returned.
QString lastPathComponent(const QString& path)
{
    if (path.isEmpty())
        return {};
    qsizetype end = path.size();
    while (end > 1 && path.at(end - 1) == QLatin1Char('/'))
        --end;
    if (end == 1 && path.at(0) == QLatin1Char('/'))
        return QStringLiteral("/");
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'), end - 1);
    return path.mid(slash + 1, end - slash - 1);
}

// "/a/b/" gives "/a", "/a" and "/" both give "/", and a bare name gives an empty string.
QString deletingLastPathComponent(const QString& path)
{
    qsizetype end = path.size();
    while (end > 1 && path.at(end - 1) == QLatin1Char('/'))
        --end;
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'), end - 1);
    if (slash < 0)
        return {};
    if (slash == 0)
        return QStringLiteral("/");
    return path.left(slash);
}

std::optional<QString> readTextFile(const QString& path)
{
    QFile file;
    if (!OwnedFile::openRegular(file, path))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    // `readAll` returns whatever it got even when reading failed, so only the error tells a
    // partial text from a whole one.
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return QString::fromUtf8(bytes);
}

std::optional<QJsonObject> readJsonObjectFile(const QString& path)
{
    QFile file;
    if (!OwnedFile::openRegular(file, path))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    closeFileHandleIgnoringError(file);
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    // Malformed JSON yields a null document, which is refused here along with a top-level array.
    if (!document.isObject())
        return std::nullopt;
    return document.object();
}

// An invalid byte such as 0xFF gives null here, whereas `readTextFile` puts a replacement
// character in its place.
std::optional<QString> decodeUtf8Strictly(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Line breaks stay, unlike with `trimmed()`; a text of blanks alone becomes empty.
QString trimmedSpacesAndTabs(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (begin < end && blank(text.at(begin)))
        ++begin;
    while (end > begin && blank(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

std::optional<QString> stringMember(const QJsonObject& object, QLatin1String key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<qint64> integerMember(const QJsonObject& object, QLatin1String key)
{
    const QJsonValue value = object.value(key);
    return value.isDouble() ? wholeNumber(value.toDouble()) : std::nullopt;
}

std::optional<qint64> wholeNumber(double number)
{
    // NaN differs from itself and fails the first test, infinity fails the second. Within the
    // limit a double holds every whole number exactly, so the cast loses nothing.
    if (number != std::floor(number) || std::abs(number) > 9.0e15)
        return std::nullopt;
    return qint64(number);
}

qint64 tokenCountMember(const QJsonObject& usage, QLatin1String key)
{
    const QJsonValue value = usage.value(key);
    return value.isDouble() ? tokenCount(value.toDouble()) : 0;
}

qint64 tokenCount(double number)
{
    if (number != std::floor(number) || !(number > 0))
        return 0;
    // Compared before the cast, since converting a double beyond the range of `qint64` is
    // undefined; infinity ends up as the cap.
    return number >= double(kMaxTokenCount) ? kMaxTokenCount : qint64(number);
}

qint64 addTokenCounts(qint64 total, qint64 count)
{
    // Both sides are clamped before adding, so a negative count adds nothing: -5 and 7 give 7.
    const auto clamped = [](qint64 tokens) { return std::clamp<qint64>(tokens, 0, kMaxTokenCount); };
    return std::min(clamped(total) + clamped(count), kMaxTokenCount);
}

// An empty array passes.
bool isArrayOfObjects(const QJsonValue& value)
{
    if (!value.isArray())
        return false;
    for (const QJsonValue& element : value.toArray()) {
        if (!element.isObject())
            return false;
    }
    return true;
}

// The reference does not keep a passed clock alive; the caller's pointer must outlast its use.
const Clock& clockOrSystem(const std::shared_ptr<Clock>& clock)
{
    if (clock)
        return *clock;
    static const std::shared_ptr<Clock> system = Clock::system();
    return *system;
}

}  // namespace detail
}  // namespace ConversationReader
