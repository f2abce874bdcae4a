#pragma once

// Helpers shared by the topic files of ConversationReader; not part of its interface.

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <memory>
#include <optional>

class Clock;
class QFileDevice;

namespace ConversationReader {

/// Seconds a turn may stay quiet before it reads as ended.
inline constexpr double kQuietTurn = 60.0;
/// Seconds a finished session shows as completed before it reads as idle.
inline constexpr double kRecentlyFinished = 600.0;
/// Seconds a reply may stay quiet before it reads as the turn's last.
inline constexpr double kQuietReply = 30.0;

/// Closes a transcript handle at the end of a read; a failing close changes nothing.
void closeFileHandleIgnoringError(QFileDevice& file);

namespace detail {

/// Last component of a path ("/" for "/", "" for ""), trailing "/" ignored.
[[nodiscard]] QString lastPathComponent(const QString& path);
/// The path without its last component ("/" for "/a", "" for "a").
[[nodiscard]] QString deletingLastPathComponent(const QString& path);
/// Whole file decoded leniently; absent when it cannot be read.
[[nodiscard]] std::optional<QString> readTextFile(const QString& path);
/// UTF-8 that must decode cleanly; absent on any invalid sequence.
[[nodiscard]] std::optional<QString> decodeUtf8Strictly(const QByteArray& bytes);
/// The whole file as a JSON object; absent when unreadable or not an object.
[[nodiscard]] std::optional<QJsonObject> readJsonObjectFile(const QString& path);
/// Trims spaces and tabs only (not line breaks).
[[nodiscard]] QString trimmedSpacesAndTabs(const QString& text);
/// A string member; absent when missing or of another type.
[[nodiscard]] std::optional<QString> stringMember(const QJsonObject& object, QLatin1String key);
/// A whole-number member; absent when missing, fractional, beyond exact doubles or of another type.
[[nodiscard]] std::optional<qint64> integerMember(const QJsonObject& object, QLatin1String key);
/// The same of a number as read.
[[nodiscard]] std::optional<qint64> wholeNumber(double number);
/// Token counts from a file are untrusted: each is held to [0, kMaxTokenCount], far above any real
/// session and low enough that adding two can never overflow.
inline constexpr qint64 kMaxTokenCount = 1'000'000'000'000'000;
/// A token count member: whole numbers clamped to [0, kMaxTokenCount]; 0 when missing, fractional
/// or of another type.
[[nodiscard]] qint64 tokenCountMember(const QJsonObject& usage, QLatin1String key);
/// The same of a number as read.
[[nodiscard]] qint64 tokenCount(double number);
/// The sum of two token counts, saturating at kMaxTokenCount.
[[nodiscard]] qint64 addTokenCounts(qint64 total, qint64 count);
/// Every element is an object (an empty array is one).
[[nodiscard]] bool isArrayOfObjects(const QJsonValue& value);
/// A tool's one-line summary: "name:detail".
[[nodiscard]] inline QString labelled(const QString& name, const QString& detail)
{
    return name + QLatin1Char(':') + detail;
}

/// Session records the readers built from a transcript's findings, rather than kept from an
/// earlier pass, since the process started: lets tests hold an idle pass to none.
[[nodiscard]] quint64 builtRecordCount();
void countBuiltRecords(qsizetype count);
/// Reads of the recent Claude and Codex sessions that walked their files, rather than gave the
/// sessions of a read that still holds: lets tests see an idle pass kept whole.
[[nodiscard]] quint64 agentSessionWalkCount();

/// The clock to use: `clock`, else the system clock.
[[nodiscard]] const Clock& clockOrSystem(const std::shared_ptr<Clock>& clock);

void resetLivenessCaches();
void resetIdeProjectCache();
void resetCodexCaches();
void resetClaudeParseCaches();
void resetClaudeUsageLedger();
void resetCodexUsageCaches();
void resetFolderListings();
void resetUsageFolders();
void resetProjectIdentities();
void resetCodexDebugReport();
void resetClaudeRecentReads();
void resetKeptAgentSessions();

}  // namespace detail
}  // namespace ConversationReader
