// Claude Code's token usage over five hours and over the local day, from the transcripts.
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/JsonScan.h"
#include "transcripts/TranscriptListing.h"
#include "transcripts/UsageLedger.h"
#include "transcripts/UsageStats.h"
#include "transcripts/claude/ClaudeTranscripts.h"

namespace ConversationReader {

namespace {

using detail::JsonScan;
using detail::UsageEntry;

// Milliseconds, to match the epoch times it is subtracted from; the reset countdown in
// claudeUsageStats uses the same span as 18000 seconds, so the two must change together.
constexpr qint64 kFiveHoursMs = 18000 * 1000;

// What a line says outside its token counts, held until the whole line is read. The ids are views
// that own no bytes, so they are good only while the line's buffer lives.
struct ClaudeUsageLine {
    bool isAssistant = false;
    std::optional<qint64> atMs;
    std::optional<QByteArrayView> messageId;
    std::optional<QByteArrayView> requestId;
};

// Fills the four token counters of the entry from a "usage" object and skips its other keys.
bool readUsage(JsonScan& scan, UsageEntry& entry)
{
    // A usage that is not an object, such as null, is stepped over and leaves the counters as they
    // were, so it does not by itself reject the line.
    if (scan.peek() != '{')
        return scan.skip();
    return scan.object([&entry](QByteArrayView key, JsonScan& value) {
        qint64* counter = key == "input_tokens"                  ? &entry.input
                          : key == "output_tokens"               ? &entry.output
                          : key == "cache_read_input_tokens"     ? &entry.cacheRead
                          : key == "cache_creation_input_tokens" ? &entry.cacheWrite
                                                                 : nullptr;
        // A null pointer marks a key that is not counted; its value must still be consumed for the
        // scan to reach the next key.
        if (!counter)
            return value.skip();
        *counter = value.integer().value_or(0);
        return value.ok();
    });
}

// Splits the message between its two targets: the id goes to the line, because the reply key also
// needs the outer requestId, while model and usage go straight into the entry.
bool readMessage(JsonScan& scan, UsageEntry& entry, ClaudeUsageLine& line)
{
    if (scan.peek() != '{')
        return scan.skip();
    return scan.object([&](QByteArrayView key, JsonScan& value) {
        if (key == "id")
            line.messageId = value.string();
        else if (key == "model")
            entry.model = value.decodedString();
        else if (key == "usage")
            return readUsage(value, entry);
        else
            return value.skip();
        return value.ok();
    });
}

// One assistant reply line; nothing for any other line or a malformed one.
std::optional<UsageEntry> parseClaudeUsageLine(QByteArrayView bytes)
{
    UsageEntry entry;
    ClaudeUsageLine line;
    JsonScan scan(bytes);
    // Keys may come in any order, so "message" can be read before "type" is known. Nothing is
    // rejected on type until the object ends, and entry may by then hold data that is thrown away.
    const bool parsed = scan.object([&](QByteArrayView key, JsonScan& value) {
        if (key == "type") {
            line.isAssistant = value.string() == QByteArrayView("assistant");
        } else if (key == "timestamp") {
            const auto stamp = value.string();
            // A timestamp that is no string or no readable date leaves atMs empty, which rejects
            // the line below: without a time it fits no window.
            line.atMs = stamp ? detail::internetDateMs(*stamp) : std::nullopt;
        } else if (key == "requestId") {
            line.requestId = value.string();
        } else if (key == "message") {
            return readMessage(value, entry, line);
        } else {
            return value.skip();
        }
        return value.ok();
    });
    if (!parsed || !scan.finished() || !line.isAssistant || !line.atMs)
        return std::nullopt;
    entry.atMs = *line.atMs;
    // The key is built from both ids together; with either one missing the entry keeps its default
    // replyKey.
    if (line.messageId && line.requestId)
        entry.replyKey = detail::replyKey(*line.messageId, *line.requestId);
    return entry;
}

// Both windows read through this one ledger, built on first use, so lines parsed for one can serve
// the other.
detail::UsageLedger& claudeLedger()
{
    static detail::UsageLedger ledger({QByteArrayLiteral("\"usage\""), QByteArrayLiteral("\"assistant\"")},
                                      &parseClaudeUsageLine);
    return ledger;
}

// Used for the day window alone, whose start stays put between calls; the five-hour start moves
// with the clock.
detail::UsageWindowMemo& claudeDayMemo()
{
    static detail::UsageWindowMemo memo;
    return memo;
}

// Sums the top-level transcripts (one level below the projects folder) modified at or after
// `fromMs`, counting entries stamped at or after it; with a memo, an unchanged window is not
// summed again. Nothing when the folder cannot be listed.
std::optional<UsageStats> claudeWindow(qint64 fromMs, qint64 referenceMs, detail::UsageWindowMemo* memo)
{
    const QString projects = claudeProjectsDirectory();
    const std::optional<QStringList> folders = detail::cachedFolderNames(projects);
    // An unlistable folder is kept apart from an empty one, which goes on to a sum over no files.
    if (!folders)
        return std::nullopt;
    detail::UsageFiles files;
    for (const QString& folder : *folders) {
        for (auto& file : detail::jsonlFilesIn(projects + QLatin1Char('/') + folder)) {
            // A file last written before the window is taken to hold no entry inside it, so it is
            // never opened. The reverse does not hold: a file written today may start with
            // yesterday's entries, hence the second check on each entry.
            if (file.second.modifiedMs >= fromMs)
                files.append(std::move(file));
        }
    }
    const auto sum = [fromMs](const detail::UsageFiles& window) {
        detail::UsageTally tally;
        for (const auto& [path, stat] : window) {
            for (const UsageEntry& entry : *claudeLedger().entries(path, stat)) {
                if (entry.atMs >= fromMs)
                    tally.add(entry);
            }
        }
        return tally;
    };
    // The files are moved away here, so the list must not be used afterwards. Summing comes before
    // the ledger is trimmed.
    const UsageStats stats =
        memo ? memo->stats(fromMs, std::move(files), referenceMs, sum) : sum(files).stats(referenceMs);
    // Two days back covers both windows, across midnight.
    claudeLedger().forgetFilesModifiedBefore(fromMs - 2 * 86'400'000);
    return stats;
}

}  // namespace

UsageStats claudeUsageStats(const QDateTime& now)
{
    const qint64 nowMs = now.toMSecsSinceEpoch();
    // The window test is >=, so starting at cutoffMs + 1 leaves out an entry exactly 18,000,000 ms
    // old and takes one of 17,999,999 ms.
    const qint64 cutoffMs = nowMs - kFiveHoursMs;
    // Files and entries count only when strictly after the cutoff.
    UsageStats stats = claudeWindow(cutoffMs + 1, nowMs, nullptr).value_or(UsageStats{});
    // The window frees up when its oldest message turns five hours old: an age of 7200 leaves
    // 10800 seconds. The result never goes below zero.
    stats.resetInSeconds = std::max<qint64>(0, 18000 - stats.oldestMessageAge);
    return stats;
}

UsageStats claudeDailyUsageStats(const QDateTime& date)
{
    const detail::LocalDay day = detail::localDayOf(date);
    const qint64 referenceMs = date.toMSecsSinceEpoch();
    // An entry stamped exactly midnight belongs to the day it names.
    std::optional<UsageStats> stats = claudeWindow(day.startMs, referenceMs, &claudeDayMemo());
    // Returns before the countdown is set, unlike the five-hour figure, which is computed even
    // from default stats.
    if (!stats)
        return {};
    // Counts down to the end of the local day: at 21:30, with the day ending at midnight, 9000
    // seconds.
    stats->resetInSeconds = std::max<qint64>(0, detail::wholeSecondsBetween(referenceMs, day.endMs));
    return *stats;
}

namespace detail {

void resetClaudeUsageLedger()
{
    // Both go together: a memo left behind could still answer with a sum made from the cleared
    // entries.
    claudeLedger().clear();
    claudeDayMemo().clear();
}

}  // namespace detail

}  // namespace ConversationReader
