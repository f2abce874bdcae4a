#pragma once

// The usage entries of token-counting transcript lines, kept per file so that a later pass
// reads only the bytes appended since the last one. Internal to the usage counters.

#include "transcripts/JsonLines.h"
#include "transcripts/UsageStats.h"

#include <QByteArrayView>
#include <QDate>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ConversationReader::detail {

/// One line that counts: a Claude reply or a Codex token-count event.
struct UsageEntry {
    static constexpr qint64 kNoTime = std::numeric_limits<qint64>::min();

    qint64 atMs = kNoTime;  ///< time stamp, milliseconds since 1970
    qint64 input = 0;
    qint64 output = 0;
    qint64 cacheRead = 0;
    qint64 cacheWrite = 0;
    quint64 replyKey = 0;  ///< same value for the lines of one reply; 0 when unknown
    std::optional<QString> model;
};

/// What a regular file's attributes say.
struct UsageFileStat {
    qint64 size = 0;
    qint64 modifiedMs = 0;
    quint64 inode = 0;

    bool operator==(const UsageFileStat&) const = default;
};

/// Files of a window with their attributes.
using UsageFiles = QList<std::pair<QString, UsageFileStat>>;

/// Attributes of a regular file; nothing for anything else or when they cannot be read.
[[nodiscard]] std::optional<UsageFileStat> statUsageFile(const QString& path);

/// The kListedFilesPerFolder most recently written ".jsonl" files directly inside `folder` whose
/// attributes can be read, newest first; the folder is listed
/// again only once its entries changed (cachedFolderNames), and in a folder the transcript watcher
/// watches, a file's attributes are read again only once it saw the file written.
[[nodiscard]] UsageFiles jsonlFilesIn(const QString& folder);

class UsageLedger {
public:
    using LineParser = std::optional<UsageEntry> (*)(QByteArrayView line);

    /// Lines are parsed only when they contain every marker.
    UsageLedger(QList<QByteArray> markers, LineParser parse);

    /// The entries of the whole file as it stands at `stat`, reading only what is new.
    [[nodiscard]] std::shared_ptr<const std::vector<UsageEntry>> entries(const QString& path,
                                                                         const UsageFileStat& stat);
    /// Forgets files not modified since `beforeMs`: no window reaches back to them.
    void forgetFilesModifiedBefore(qint64 beforeMs);
    void clear();

private:
    struct FileState {
        UsageFileStat stat;
        LinePosition read;  ///< up to the last complete line, or into a line too long to count
        std::shared_ptr<const std::vector<UsageEntry>> entries;
    };

    [[nodiscard]] FileState readFrom(const QString& path, const UsageFileStat& stat, FileState state) const;
    void collectLine(QByteArrayView line, std::vector<UsageEntry>& into) const;

    const QList<QByteArray> m_markers;
    const LineParser m_parse;
    std::mutex m_mutex;
    QHash<QString, FileState> m_files;
};

/// A 64-bit key of a reply id pair (never 0).
[[nodiscard]] quint64 replyKey(QByteArrayView messageId, QByteArrayView requestId);

/// Sums the entries of several files into one window, each reply once.
class UsageTally {
public:
    void add(const UsageEntry& entry);
    /// The counts, the oldest entry's age at `referenceMs` and the sorted models; the caller
    /// sets the reset time.
    [[nodiscard]] UsageStats stats(qint64 referenceMs) const;

private:
    UsageStats m_totals;
    std::optional<qint64> m_oldestMs;
    QSet<QString> m_models;
    std::optional<QString> m_lastModel;  // most entries name the model of the one before
    QSet<quint64> m_seenReplies;
};

/// The last tally of one window with what it was summed from. The usage reload comes back every
/// minute to the same day of thousands of untouched transcripts: when no file and not the window's
/// start moved, the sums are the same, and adding every entry again is the bulk of the reload.
class UsageWindowMemo {
public:
    using Sum = std::function<UsageTally(const UsageFiles&)>;

    /// The stats of `files` for the window that starts at `startMs`; `sum` runs only when either
    /// differs from the last call's.
    [[nodiscard]] UsageStats stats(qint64 startMs, UsageFiles files, qint64 referenceMs, const Sum& sum);
    void clear();

private:
    std::mutex m_mutex;
    qint64 m_startMs = 0;
    UsageFiles m_files;
    std::optional<UsageTally> m_tally;
};

/// Whole seconds from `fromMs` to `toMs`, truncated toward zero.
[[nodiscard]] inline qint64 wholeSecondsBetween(qint64 fromMs, qint64 toMs)
{
    return (toMs - fromMs) / 1000;
}

/// The local calendar day that contains a time.
struct LocalDay {
    QDate date;
    qint64 startMs = 0;
    qint64 endMs = 0;  ///< the next local midnight
};
[[nodiscard]] LocalDay localDayOf(const QDateTime& time);

}  // namespace ConversationReader::detail
